#include "testkit/harness/junit.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "testkit/os/clock.hpp"
#include "testkit/os/fs.hpp"
#include "testkit/os/output_file.hpp"
#include "testkit/os/utf8.hpp"

namespace testkit::junit {

namespace {

// Where the report goes: a file, written piece by piece, or (for the tests) a string.
class file_sink final : public sink {
  public:
    explicit file_sink(output_file& file) : file_(file) {}
    void write(std::string_view bytes) override { file_.write(bytes); }

  private:
    output_file& file_;
};

class string_sink final : public sink {
  public:
    explicit string_sink(std::string& text) : text_(text) {}
    void write(std::string_view bytes) override { text_.append(bytes); }

  private:
    std::string& text_;
};

// What stands in the document for the character that starts at `p[i]`, and how many bytes that
// character spans; an empty `text` keeps it as it is. XML 1.0 allows tab, line feed, carriage
// return, and everything from U+0020 up except U+FFFE and U+FFFF (surrogates cannot occur in
// well-formed UTF-8); markup characters become references.
struct substitute {
    std::string_view text;
    std::size_t length;
};

substitute substitute_at(const unsigned char* p, std::size_t size, std::size_t i) {
    const unsigned char c = p[i];
    switch (c) {
        case '&':
            return {"&amp;", 1};
        case '<':
            return {"&lt;", 1};
        case '>':
            return {"&gt;", 1};
        case '"':
            return {"&quot;", 1};
        case '\r':
            return {"&#13;", 1};
        case '\t':
        case '\n':
            return {{}, 1};
        case 0xEF:
            // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
            if (i + 2 < size && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) {
                return {replacement_character, 3};
            }
            return {{}, 1};
        default:
            return {c < 0x20 ? replacement_character : std::string_view(), 1};
    }
}

// Whether `substitute_at` may change the character that starts with byte `c`: the one list of the
// bytes that need a look. Written with bitwise operators and no branches, so that `plain_block`,
// which applies it to a whole block, compiles to vector instructions.
constexpr bool may_change(unsigned char c) {
    return static_cast<bool>(((c < 0x20) & (c != '\t') & (c != '\n')) | (c == '&') | (c == '<') |
                             (c == '>') | (c == '"') | (c == 0xEF));
}

constexpr auto may_change_table = [] {
    std::array<bool, 256> table{};
    for (unsigned c = 0; c < 256; ++c) {
        table[c] = may_change(static_cast<unsigned char>(c));
    }
    return table;
}();

constexpr std::size_t block = 32;

// Whether none of the `block` bytes at `p` is one that `substitute_at` may change. A plain loop
// over a fixed count, so that the compiler checks the block with vector instructions.
bool plain_block(const unsigned char* p) {
    bool special = false;
    for (std::size_t i = 0; i < block; ++i) {
        special |= may_change(p[i]);
    }
    return !special;
}

// Writes well-formed UTF-8 `text` escaped: the runs that need no change go out as they stand.
void write_well_formed(sink& out, std::string_view text) {
    const auto* const p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t run = 0;  // where the bytes not yet written start
    std::size_t i = 0;
    while (i < size) {
        if (size - i >= block && plain_block(p + i)) {
            i += block;
            continue;
        }
        const std::size_t end = std::min(size, i + block);
        while (i < end) {
            if (!may_change_table[p[i]]) {
                ++i;
                continue;
            }
            const substitute s = substitute_at(p, size, i);
            if (!s.text.empty()) {
                out.write(text.substr(run, i - run));
                out.write(s.text);
                run = i + s.length;
            }
            i += s.length;
        }
    }
    out.write(text.substr(run));
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

void attribute(sink& out, std::string_view name, std::string_view value) {
    out.write(" ");
    out.write(name);
    out.write("=\"");
    write_escaped(out, value);
    out.write("\"");
}

}  // namespace

void write_escaped(sink& out, std::string_view text) {
    decode_utf8_lossy_to(text, [&out](std::string_view piece) { write_well_formed(out, piece); });
}

std::string escape(std::string_view text) {
    std::string xml;
    xml.reserve(text.size());
    string_sink out(xml);
    write_escaped(out, text);
    return xml;
}

namespace {

// The longest first line that the `message` attribute repeats. The element's text always holds
// the whole message; the attribute is the summary that report viewers show in lists, and
// repeating a message of hundreds of MiB there would double what the report weighs.
constexpr std::size_t summary_limit = 4096;

// The `message` attribute of a failure: the message's first line, cut after `summary_limit`
// bytes (at a character boundary) with "..." to show the cut.
std::string summary_of(std::string_view message) {
    const std::string_view first_line = message.substr(0, message.find('\n'));
    const std::string_view kept = truncate_utf8(first_line, summary_limit);
    std::string summary(kept);
    if (kept.size() < first_line.size()) {
        summary += "...";
    }
    return summary;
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

void timestamp(sink& out, std::chrono::system_clock::time_point when) {
    if (when != std::chrono::system_clock::time_point{}) {
        attribute(out, "timestamp", iso8601(when));
    }
}

}  // namespace

void write(sink& out, const run_facts& run, const std::vector<test_case>& cases) {
    std::size_t failures = 0;
    std::size_t skipped = 0;
    for (const test_case& c : cases) {
        failures += c.verdict == verdict::failed ? 1 : 0;
        skipped += c.verdict == verdict::ignored ? 1 : 0;
    }
    // An ignored test is GoogleTest's disabled one; it is also counted and marked as skipped,
    // which is what GitLab, Jenkins and the usual GitHub actions read.
    const auto counts = [&] {
        attribute(out, "tests", std::to_string(cases.size()));
        attribute(out, "failures", std::to_string(failures));
        attribute(out, "disabled", std::to_string(skipped));
        attribute(out, "skipped", std::to_string(skipped));
        attribute(out, "errors", "0");
        attribute(out, "time", number(run.seconds));
        timestamp(out, run.started);
    };

    out.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites");
    counts();
    attribute(out, "name", run.suite);
    out.write(">\n  <testsuite");
    attribute(out, "name", run.suite);
    counts();
    out.write(">\n");
    for (const test_case& c : cases) {
        const bool ran = c.verdict != verdict::ignored;
        out.write("    <testcase");
        attribute(out, "name", c.name);
        attribute(out, "file", c.file);
        attribute(out, "line", std::to_string(c.line));
        attribute(out, "status", ran ? "run" : "notrun");
        attribute(out, "result", ran ? "completed" : "suppressed");
        attribute(out, "time", number(c.seconds));
        timestamp(out, c.started);
        attribute(out, "classname", run.suite);
        switch (c.verdict) {
            case verdict::passed:
                out.write("/>\n");
                break;
            case verdict::failed:
                out.write(">\n      <failure");
                attribute(out, "message", summary_of(c.message));
                attribute(out, "type", "failure");
                out.write(">");
                write_escaped(out, c.message);
                out.write("</failure>\n    </testcase>\n");
                break;
            case verdict::ignored:
                out.write(">\n      <skipped");
                attribute(out, "message", c.message);
                out.write("/>\n    </testcase>\n");
                break;
        }
    }
    out.write("  </testsuite>\n</testsuites>\n");
}

void write_report(output_file& file, const run_facts& run, const std::vector<test_case>& cases) {
    file_sink out(file);
    write(out, run, cases);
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
                                      result->started});
        }
    }
    return cases;
}

}  // namespace testkit::junit
