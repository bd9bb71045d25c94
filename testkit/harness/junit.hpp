#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/harness/outcome.hpp"
#include "testkit/harness/xml_text.hpp"
#include "testkit/os/output_file.hpp"
#include "testkit/os/spillable_buffer.hpp"

// A JUnit XML report, in the form that CI systems read (Jenkins, GitLab, Bazel).
namespace testkit::junit {

// One test's entry. The strings are views: a failure message of hundreds of MiB is written
// from where the harness keeps it, in memory or spilled into a scratch file, never copied whole.
struct test_case {
    std::string_view name;
    std::string_view file;
    std::uint32_t line = 0;
    testkit::verdict verdict = verdict::passed;
    // The failure message, why the test was skipped, or what interrupted it; any bytes.
    spillable_view message;
    double seconds = 0;
    // When the test started, for its `timestamp`; none is written for the default.
    std::chrono::system_clock::time_point started = {};
    // How to replay what a failing test ran, in `<system-out>`; written for a failure only.
    std::string_view context = {};
    // The remarks on the test's report line (how its hook ended), in `<system-err>`, followed
    // there by the names of what its hook left running.
    std::string_view remark = {};
    std::string_view left_running = {};
};

// The report's own facts: the suite's name, how long the run took and when it started (no
// `timestamp` is written for the default), and whether its children ran isolated (--hermetic),
// which the suite's `<properties>` say.
struct run_facts {
    std::string_view suite;
    double seconds = 0;
    std::chrono::system_clock::time_point started = {};
    bool hermetic = false;
};

// The most bytes that the text of one `<failure>` element takes in the report, references
// included. libxml2, which many CI servers and tools read reports with, refuses a text node of
// more than 10,000,000 bytes unless told to take huge ones, and the whole report with it; text
// never reads back longer than it is written, so this bound leaves room. A failure whose message
// takes more keeps its head and its tail, and between them a note of how many bytes were left
// out; the console report always shows the whole message.
inline constexpr std::size_t failure_text_limit = 8'000'000;

// Writes the whole report to `out`, piece by piece: one suite that holds `cases` in the given
// order, with the attributes that GoogleTest's own report carries (counts, `disabled`,
// `timestamp`, each test's `status` and `result`) and the `<failure>` and `<skipped>` elements
// that CI servers read. A failure's `message` attribute is the start of its message, line breaks
// and all, cut after 4 KiB (at a character boundary) with "..."; its element's text is the
// message, cut as `limit` says when it is that large (`failure_text_limit` but in tests of the
// cut). A failure's context follows in `<system-out>`, and a test's remark, passed or failed, in
// `<system-err>`, where CI servers show a test's output.
void write(xml::sink& out, const run_facts& run, const std::vector<test_case>& cases,
           std::size_t limit = failure_text_limit);

// Writes the report to `file`, which was opened before the tests ran, and closes it. A failed
// write or close throws an `os_error` naming the file.
void write_report(output_file& file, const run_facts& run, const std::vector<test_case>& cases,
                  std::size_t limit = failure_text_limit);

// The entries of `tests` that `record` has an outcome for, in the order of `tests`; the messages
// are views of the outcomes in the record.
std::vector<test_case> cases_of(const run_record& record,
                                std::span<const test_descriptor* const> tests);

// The whole report as one string, for small reports and tests.
std::string render(const run_facts& run, const std::vector<test_case>& cases);

// Where the report for `path` goes: `path` itself, or, when it ends with a directory separator,
// `<suite>.xml` inside that directory, as GoogleTest's --gtest_output=xml:DIR/ does.
std::filesystem::path report_path(const std::filesystem::path& path, std::string_view suite);

// Opens the report file for `path` (see `report_path`) before any test runs, creating the
// directories it needs, so that a path that cannot be written fails the run at once.
output_file open_report(const std::filesystem::path& path, std::string_view suite);

// Writes `message` to `out` as a failure's text, escaped as `write_escaped` does: whole when it
// takes at most `limit` bytes as written, else its head and its tail, cut at character boundaries
// and as long as the limit allows, with a note between them of how many of the message's bytes
// were left out. The note's room, about a hundred bytes, comes out of the limit first; a limit
// too small for it keeps neither head nor tail. Of a message longer than `limit`, only about
// `limit` bytes are read, also from a scratch file. Throws an `error` when a spilled message cannot
// be read back.
void write_failure_text(xml::sink& out, spillable_view message,
                        std::size_t limit = failure_text_limit);

// The same as one string.
std::string failure_text(spillable_view message, std::size_t limit = failure_text_limit);

}  // namespace testkit::junit
