#include "testkit/harness/junit.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include "testkit/harness/xml_text.hpp"
#include "testkit/os/fs.hpp"
#include "testkit/os/output_file.hpp"
#include "testkit/os/system.hpp"
#include "testkit/os/utf8.hpp"

namespace testkit::junit {

namespace {

using xml::context;
using xml::escape_stretches;
using xml::string_sink;

// Where the report goes: a file, written piece by piece, or (for the tests) a string.
class file_sink final : public xml::sink {
  public:
    explicit file_sink(output_file& file) : file_(file) {}
    void write(std::string_view bytes) override { file_.write(bytes); }

  private:
    output_file& file_;
};

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// At most how many bytes of a failure's message its `message` attribute repeats. Report viewers
// show the attribute in lists, and some (test-results-parser among them) show nothing else, so it
// holds the start of the whole message, line breaks and all; the bound keeps a message of hundreds
// of MiB from being written twice.
constexpr std::size_t summary_limit = 4096;

// The `message` attribute of a failure: the message's first `summary_limit` bytes, cut at a
// character boundary, with "..." to show the cut. Only those bytes and the one after them, which
// says whether the cut falls inside a character, are read.
std::string summary_of(spillable_view message) {
    std::string storage;
    const std::string_view start = message.read(0, summary_limit + 1, storage);
    const std::string_view kept = truncate_utf8(start, summary_limit);
    std::string summary(kept);
    if (kept.size() < message.size()) {
        summary += "...";
    }
    return summary;
}

// The `message` attribute of a test that did not run or was interrupted, whole: why it was
// ignored, or what interrupted it. Only failures are spilled, so this short text is read from
// memory; it is read through the view all the same, so that nothing here depends on that.
void short_message_attribute(xml::sink& out, spillable_view message) {
    std::string storage;
    xml::write_attribute(out, "message", message.read(0, message.size(), storage));
}

// The note that stands between the head and the tail of a failure's text that was cut, around the
// number of bytes left out; the room it takes at most allows for a count of any size.
constexpr std::string_view left_out_before = "\n\n[... ";
constexpr std::string_view left_out_after =
    " bytes of the message left out here; the console report has the whole message ...]\n\n";
constexpr std::size_t left_out_room =
    left_out_before.size() + std::numeric_limits<std::size_t>::digits10 + 1 + left_out_after.size();

bool continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// How many bytes `text` takes in the document as character data.
std::size_t escaped_size(std::string_view text) {
    std::size_t size = 0;
    escape_stretches<context::text>(text, [&size](std::string_view, std::string_view written) {
        size += written.size();
        return true;
    });
    return size;
}

// The length of the longest start of `text` that takes at most `budget` bytes in the document,
// ending at a character boundary.
std::size_t head_within(std::string_view text, std::size_t budget) {
    std::size_t kept = 0;
    escape_stretches<context::text>(text, [&](std::string_view source, std::string_view written) {
        if (written.size() <= budget) {
            budget -= written.size();
            kept += source.size();
            return true;
        }
        // A stretch that stands as it is may be cut between any two of its characters; a
        // reference or a replacement character may not be cut at all.
        if (written.data() == source.data()) {
            kept += truncate_utf8(source, budget).size();
        }
        return false;
    });
    return kept;
}

// Where the longest end of `text` that takes at most `budget` bytes in the document starts: at
// the start of a character, or of an ill-formed subpart, so that the end decodes on its own just
// as it does within the whole text.
std::size_t tail_within(std::string_view text, std::size_t budget) {
    // No byte takes less than one byte in the document, so the end that fits is at most `budget`
    // bytes long. Neither a character nor an ill-formed subpart holds more than three
    // continuation bytes, so stepping over at most three reaches the start of one.
    std::size_t start = text.size() > budget ? text.size() - budget : 0;
    for (int step = 0; step < 3 && start < text.size() && continuation_byte(text[start]); ++step) {
        ++start;
    }
    const std::string_view candidate = text.substr(start);
    const std::size_t size = escaped_size(candidate);
    if (size <= budget) {
        return start;
    }
    // Leaves out the fewest bytes at the candidate's start that take the excess in the document.
    std::size_t excess = size - budget;
    std::size_t dropped = 0;
    escape_stretches<context::text>(
        candidate, [&](std::string_view source, std::string_view written) {
            if (written.size() < excess) {
                excess -= written.size();
                dropped += source.size();
                return true;
            }
            std::size_t cut = source.size();
            if (written.data() == source.data()) {
                // Past the excess, to the start of the next character.
                cut = excess;
                while (cut < source.size() && continuation_byte(source[cut])) {
                    ++cut;
                }
            }
            dropped += cut;
            return false;
        });
    return start + dropped;
}

// "2026-12-15T08:55:50.104": local time to the millisecond, as GoogleTest writes it.
std::string iso8601(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() %
        1000;
    const std::tm local = local_time(seconds);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis));
    return text;
}

void timestamp(xml::sink& out, std::chrono::system_clock::time_point when) {
    if (when != std::chrono::system_clock::time_point{}) {
        xml::write_attribute(out, "timestamp", iso8601(when));
    }
}

}  // namespace

void write_failure_text(xml::sink& out, spillable_view message, std::size_t limit) {
    // No byte takes less than one byte in the document, so a message longer than the limit is
    // never measured whole, nor read back whole from a file: a message of hundreds of MiB costs
    // only the bytes that are kept.
    const std::size_t size = message.size();
    if (size <= limit) {
        std::string storage;
        const std::string_view whole = message.read(0, size, storage);
        if (escaped_size(whole) <= limit) {
            xml::write_escaped(out, whole);
            return;
        }
    }
    const std::size_t half = limit > left_out_room ? (limit - left_out_room) / 2 : 0;
    // Only the first `half` bytes can be kept, no byte taking less than one in the document; a
    // character that starts among them ends within three more, so the scan stops there rather
    // than validating the whole message.
    std::string head_storage;
    const std::string_view start = message.read(0, half + 4, head_storage);
    const std::size_t head = head_within(start, half);
    // Likewise only the last `half` bytes of the rest can be kept; they are all that is read of
    // it, and `tail_within` finds where the tail starts among them as it would in the whole.
    const std::size_t rest = size - head;
    const std::size_t window = std::min(rest, half);
    std::string tail_storage;
    const std::string_view last = message.read(size - window, window, tail_storage);
    const std::size_t tail = tail_within(last, half);
    const std::size_t left_out = rest - window + tail;
    xml::write_escaped(out, start.substr(0, head));
    xml::write_escaped(
        out, std::string(left_out_before) + std::to_string(left_out) + std::string(left_out_after));
    xml::write_escaped(out, last.substr(tail));
}

std::string failure_text(spillable_view message, std::size_t limit) {
    std::string xml;
    string_sink out(xml);
    write_failure_text(out, message, limit);
    return xml;
}

namespace {

// The counts and times that <testsuites> and <testsuite> both carry. An ignored test is
// GoogleTest's disabled one; it is also counted and marked as skipped, which is what GitLab,
// Jenkins and the usual GitHub actions read. An interrupted one is an error.
void suite_attributes(xml::sink& out, const run_facts& run, const std::vector<test_case>& cases) {
    std::size_t failures = 0;
    std::size_t skipped = 0;
    std::size_t errors = 0;
    for (const test_case& c : cases) {
        failures += c.verdict == verdict::failed ? 1 : 0;
        skipped += c.verdict == verdict::ignored ? 1 : 0;
        errors += c.verdict == verdict::interrupted ? 1 : 0;
    }
    xml::write_attribute(out, "tests", std::to_string(cases.size()));
    xml::write_attribute(out, "failures", std::to_string(failures));
    xml::write_attribute(out, "disabled", std::to_string(skipped));
    xml::write_attribute(out, "skipped", std::to_string(skipped));
    xml::write_attribute(out, "errors", std::to_string(errors));
    xml::write_attribute(out, "time", number(run.seconds));
    timestamp(out, run.started);
}

// What a test's verdict adds inside its <testcase>: nothing for a pass.
void verdict_element(xml::sink& out, const test_case& c, std::size_t limit) {
    switch (c.verdict) {
        case verdict::passed:
            break;
        case verdict::failed:
            out.write("      <failure");
            xml::write_attribute(out, "message", summary_of(c.message));
            xml::write_attribute(out, "type", "failure");
            out.write(">");
            write_failure_text(out, c.message, limit);
            out.write("</failure>\n");
            break;
        case verdict::ignored:
            out.write("      <skipped");
            short_message_attribute(out, c.message);
            out.write("/>\n");
            break;
        case verdict::interrupted:
            out.write("      <error");
            short_message_attribute(out, c.message);
            xml::write_attribute(out, "type", "interrupted");
            out.write("/>\n");
            break;
    }
}

void test_case_element(xml::sink& out, const run_facts& run, const test_case& c,
                       std::size_t limit) {
    const bool ran = c.verdict != verdict::ignored;
    out.write("    <testcase");
    xml::write_attribute(out, "name", c.name);
    xml::write_attribute(out, "file", c.file);
    xml::write_attribute(out, "line", std::to_string(c.line));
    xml::write_attribute(out, "status", ran ? "run" : "notrun");
    // GoogleTest's values, and one of ours for a test that an interruption ended: it did not
    // complete.
    xml::write_attribute(out, "result",
                         c.verdict == verdict::interrupted ? "interrupted"
                         : ran                             ? "completed"
                                                           : "suppressed");
    xml::write_attribute(out, "time", number(c.seconds));
    timestamp(out, c.started);
    xml::write_attribute(out, "classname", run.suite);
    if (c.verdict == verdict::passed && c.remark.empty()) {
        out.write("/>\n");
        return;
    }
    out.write(">\n");
    verdict_element(out, c, limit);
    // Both are small: what the test noted of its run, never its output.
    if (c.verdict == verdict::failed && !c.context.empty()) {
        out.write("      <system-out>");
        xml::write_escaped(out, c.context);
        out.write("</system-out>\n");
    }
    if (!c.remark.empty()) {
        out.write("      <system-err>");
        xml::write_escaped(out, c.remark);
        out.write("\n");
        xml::write_escaped(out, c.left_running);
        out.write("</system-err>\n");
    }
    out.write("    </testcase>\n");
}

}  // namespace

void write(xml::sink& out, const run_facts& run, const std::vector<test_case>& cases,
           std::size_t limit) {
    out.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites");
    suite_attributes(out, run, cases);
    xml::write_attribute(out, "name", run.suite);
    out.write(">\n  <testsuite");
    xml::write_attribute(out, "name", run.suite);
    suite_attributes(out, run, cases);
    out.write(">\n");
    if (run.hermetic) {
        out.write(
            "    <properties>\n      <property name=\"hermetic\" value=\"true\"/>\n"
            "    </properties>\n");
    }
    for (const test_case& c : cases) {
        test_case_element(out, run, c, limit);
    }
    out.write("  </testsuite>\n</testsuites>\n");
}

void write_report(output_file& file, const run_facts& run, const std::vector<test_case>& cases,
                  std::size_t limit) {
    file_sink out(file);
    write(out, run, cases, limit);
    file.close();
}

std::string render(const run_facts& run, const std::vector<test_case>& cases) {
    std::string xml;
    string_sink out(xml);
    write(out, run, cases);
    return xml;
}

std::filesystem::path report_path(const std::filesystem::path& path, std::string_view suite) {
    if (!path.has_filename()) {
        return path / (std::string(suite) + ".xml");
    }
    return path;
}

output_file open_report(const std::filesystem::path& path, std::string_view suite) {
    const std::filesystem::path file = report_path(path, suite);
    if (file.has_parent_path()) {
        testkit::create_directories(file.parent_path());
    }
    return output_file(file);
}

std::vector<test_case> cases_of(const run_record& record,
                                std::span<const test_descriptor* const> tests) {
    std::vector<test_case> cases;
    for (const test_descriptor* test : tests) {
        if (const outcome* result = record.find(*test)) {
            cases.push_back(test_case{test->name, test->source_file, test->start_line,
                                      result->verdict, result->message, result->seconds,
                                      result->started, result->notes.replay, result->notes.remark,
                                      result->notes.left_running_names});
        }
    }
    return cases;
}

}  // namespace testkit::junit
