#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/harness/outcome.hpp"

// A JUnit XML report, in the form that CI systems read (Jenkins, GitLab, Bazel).
namespace testkit::junit {

// Where a report goes, piece by piece, so that no report is ever built whole in memory.
class sink {
  public:
    virtual ~sink() = default;
    virtual void write(std::string_view bytes) = 0;
};

// One test's entry. The strings are views: a failure message of hundreds of MiB is written
// from where the harness keeps it, never copied.
struct test_case {
    std::string_view name;
    std::string_view file;
    std::uint32_t line = 0;
    verdict result = verdict::passed;
    std::string_view message;  // The failure message, or why the test was skipped; any bytes.
    double seconds = 0;
};

// Writes the whole report to `out`, piece by piece: one suite named `suite` that holds `cases`
// in the given order.
void write(sink& out, std::string_view suite, const std::vector<test_case>& cases, double seconds);

// Writes the report to the file `path` through a buffer, and closes it. A failed write or close
// throws an `os_error` naming the file.
void write_report(const std::filesystem::path& path, std::string_view suite,
                  const std::vector<test_case>& cases, double seconds);

// The whole report as one string, for small reports and tests.
std::string render(std::string_view suite, const std::vector<test_case>& cases, double seconds);

// Writes `text` to `out` as XML character data: decoded as UTF-8 with invalid sequences
// replaced, characters that XML 1.0 does not allow replaced with U+FFFD, and markup characters
// escaped, so any bytes give a well-formed document. Carriage returns are kept as references,
// which parsers do not normalise away.
void write_escaped(sink& out, std::string_view text);

// The same as one string.
std::string escape(std::string_view text);

}  // namespace testkit::junit
