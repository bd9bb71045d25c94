/*
 * Walks captured output line by line as views, without copying text, and picks the first line that
 * holds both envelope marks. Splitting and searching share one splitter, so they agree on where
 * lines end. When the search finds nothing, the output buffer itself is moved on to become the
 * failure message.
 */
#include "tests/auto_pick/envelope.hpp"

#include <string>
#include <utility>

#include "testkit/harness/assert.hpp"
#include "tests/auto_pick/constants.hpp"

namespace auto_pick {

std::optional<std::string_view> line_splitter::next() noexcept {
    if (rest_.empty()) {
        return std::nullopt;
    }
    const std::size_t feed = rest_.find('\n');
    // Text after the last feed still counts as a line, and keeps a trailing carriage return.
    if (feed == std::string_view::npos) {
        const std::string_view last = rest_;
        rest_ = {};
        return last;
    }
    std::string_view line = rest_.substr(0, feed);
    // Skips the feed too: "a\r\n\nb" yields "a", an empty line, then "b".
    rest_.remove_prefix(feed + 1);
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    line_splitter splitter(text);
    // A blank line is still an engaged optional, so only the end of the text stops the loop.
    while (const std::optional<std::string_view> line = splitter.next()) {
        lines.push_back(*line);
    }
    return lines;
}

std::optional<std::string_view> envelope_line_in(std::string_view stdout_text) noexcept {
    line_splitter splitter(stdout_text);
    while (const std::optional<std::string_view> line = splitter.next()) {
        if (contains(*line, HOOK_SPECIFIC_OUTPUT_MARK) && contains(*line, AUTO_PICK_TAG_NAME)) {
            return *line;
        }
    }
    return std::nullopt;
}

void fail_without_envelope(testkit::byte_buffer stdout_text, std::string_view stderr_text) {
    testkit::byte_buffer message = std::move(stdout_text);
    message.prepend(
        "expected stdout to contain a hookSpecificOutput line with <qor-live-auto-pick>; got "
        "stdout:\n");
    message.append("\nstderr:\n");
    message.append(stderr_text);
    testkit::fail(std::move(message));
}

std::string_view find_envelope_line(testkit::byte_buffer& stdout_text,
                                    std::string_view stderr_text) {
    if (const std::optional<std::string_view> line = envelope_line_in(stdout_text.view())) {
        return *line;
    }
    // This call is [[noreturn]], so no return value is needed after it.
    fail_without_envelope(std::move(stdout_text), stderr_text);
}

}  // namespace auto_pick
