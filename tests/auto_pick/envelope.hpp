#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "testkit/os/byte_buffer.hpp"

// Reading what the hook wrote: substring tests, line splitting and the envelope line. Nothing
// here parses JSON; the hook's output is looked at only as decoded text.
namespace auto_pick {

// Whether the bytes of `fixed` occur, contiguous and in order, anywhere in `text`. Exact: case
// counts, and nothing is trimmed, normalised or unescaped.
inline bool contains(std::string_view text, std::string_view fixed) noexcept {
    return text.find(fixed) != std::string_view::npos;
}

// Yields the lines of a text one at a time, as views into it. A line ends at a line feed, which
// is dropped together with one carriage return right before it; a lone carriage return never
// ends a line. A text that ends with a line feed has no empty line after it, and an empty text
// has no lines.
class line_splitter {
  public:
    explicit line_splitter(std::string_view text) noexcept : rest_(text) {}

    std::optional<std::string_view> next() noexcept;

  private:
    std::string_view rest_;
};

// All lines of `text`, in order.
std::vector<std::string_view> split_lines(std::string_view text);

// The first line of `stdout_text` that holds both "hookSpecificOutput" and "qor-live-auto-pick",
// as a view into it, or nothing when there is none.
std::optional<std::string_view> envelope_line_in(std::string_view stdout_text) noexcept;

// Fails the test for a standard output without the envelope line, with a message that shows both
// streams, built in `stdout_text`'s own buffer.
[[noreturn]] void fail_without_envelope(testkit::byte_buffer stdout_text,
                                        std::string_view stderr_text);

// The first line of `stdout_text` that holds both "hookSpecificOutput" and "qor-live-auto-pick",
// as a view into it. When there is none, the test fails with a message that shows both streams;
// `stderr_text` serves for that message only. The message is built in `stdout_text`'s own buffer,
// which it takes, so that a standard output of hundreds of MiB is never held twice.
std::string_view find_envelope_line(testkit::byte_buffer& stdout_text,
                                    std::string_view stderr_text);

}  // namespace auto_pick
