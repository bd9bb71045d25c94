// Line splitting and `find_envelope_line` over arbitrary decoded output: every line is a piece
// of the text, the lines and their terminators give the text back, and the envelope line is
// the first line with both marks, or the test fails with the one not-found message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "testkit/harness/assert.hpp"
#include "testkit/os/utf8.hpp"
#include "tests/auto_pick/envelope.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text =
        testkit::decode_utf8_lossy(std::string(reinterpret_cast<const char*>(data), size));
    const auto lines = auto_pick::split_lines(text);

    std::string rejoined;
    std::size_t expected_start = 0;
    std::string_view first_envelope;
    bool found = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t start = static_cast<std::size_t>(line.data() - text.data());
        check(start == expected_start);
        check(start + line.size() <= text.size());
        check(line.find('\n') == std::string_view::npos);
        const std::size_t end = start + line.size();
        std::string_view terminator;
        if (text.compare(end, 2, "\r\n") == 0) {
            terminator = "\r\n";
        } else if (text.compare(end, 1, "\n") == 0) {
            terminator = "\n";
        } else {
            check(end == text.size());
            check(i + 1 == lines.size());
        }
        // A carriage return before a line feed always belongs to the terminator.
        check(!(terminator == "\n" && line.ends_with('\r')));
        rejoined.append(line);
        rejoined.append(terminator);
        expected_start = end + terminator.size();
        if (!found && line.find("hookSpecificOutput") != std::string_view::npos &&
            line.find("qor-live-auto-pick") != std::string_view::npos) {
            first_envelope = line;
            found = true;
        }
    }
    check(rejoined == text);
    check(text.empty() == lines.empty());

    try {
        testkit::byte_buffer out(text);
        const std::string_view envelope = auto_pick::find_envelope_line(out, "err");
        check(found && envelope.data() - out.data() == first_envelope.data() - text.data() &&
              envelope.size() == first_envelope.size());
    } catch (const testkit::assertion_failure& failure) {
        check(!found);
        check(failure.message() ==
              "expected stdout to contain a hookSpecificOutput line with <qor-live-auto-pick>; "
              "got stdout:\n" +
                  text + "\nstderr:\nerr");
    }
    return 0;
}
