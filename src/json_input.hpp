#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

// The text of a JSON document as nlohmann's parser reads it: one byte at a time through an
// iterator, watched on the way for two things the parser cannot do itself. It cannot stop at a
// string of a given length: its lexer builds the whole string (twice, with the record of the
// token it keeps for error messages) before the document sees it. And it refuses a number that
// rounds to an infinity as a double, 1e400 or an integer of 309 digits, with "number overflow"
// (out_of_range 406), which is valid JSON all the same (RFC 8259, section 6, leaves the range to
// the reader).
namespace tolv {

// The value of `token` when it is a JSON number of magnitude 1e308 or more: the nearest double,
// or an infinity of the number's sign when it lies beyond the largest double. Nothing for a
// smaller number and for a text that is not exactly one JSON number. Any length is read with a
// bounded amount of memory: at most 800 significant digits decide the rounding.
std::optional<double> large_json_number(std::string_view token) noexcept;

// Feeds `text` to nlohmann's parser (`json::sax_parse(input.begin(), input.end(), ...)`):
// - a string longer than `string_limit` bytes between its quotes (escapes counted as written)
//   ends the input at its first byte past the limit, so the parse fails there, having read no
//   more of the string;
// - a number of magnitude 1e308 or more is handed over as `0`, and its value, from
//   `large_json_number`, is kept for the document to take with `take_large_number` when the
//   parser reports that `0`. Smaller numbers pass as they are, and are read by nlohmann.
// Only a string's quotes, backslashes and length and a number's digits are looked at; whether the
// text is JSON is for the parser to find. A number stood in for is a valid token replaced by a
// valid token, so a text that is not JSON fails where it failed before.
class json_input {
  public:
    json_input(std::string_view text, std::size_t string_limit) noexcept
        : text_(text), string_limit_(string_limit) {
        arrive();
    }

    json_input(const json_input&) = delete;
    json_input& operator=(const json_input&) = delete;

    // An input iterator over the bytes as the parser is to see them. All copies share one
    // position, the input's, which is all that a single pass of the parser needs.
    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = char;

        iterator() = default;
        explicit iterator(json_input* input) noexcept : input_(input) {}

        char operator*() const noexcept { return input_->current(); }
        iterator& operator++() noexcept {
            input_->advance();
            return *this;
        }
        void operator++(int) noexcept { input_->advance(); }
        // Any two iterators that are both at the end are equal, as the parser's test for the end
        // of the input expects of `begin()` and `end()`.
        friend bool operator==(const iterator& a, const iterator& b) noexcept {
            return a.at_end() == b.at_end();
        }

      private:
        bool at_end() const noexcept { return input_ == nullptr || input_->done(); }

        json_input* input_ = nullptr;
    };

    iterator begin() noexcept { return iterator(this); }
    iterator end() noexcept { return iterator(); }

    // Whether the input ended at a string longer than the limit.
    bool string_too_long() const noexcept { return string_too_long_; }

    // The value of the number last handed over as `0`, once; nothing for any other number.
    std::optional<double> take_large_number() noexcept {
        return std::exchange(large_number_, std::nullopt);
    }

  private:
    bool done() const noexcept { return string_too_long_ || at_ == text_.size(); }

    char current() const noexcept { return stand_in_ ? '0' : text_[at_]; }

    void advance() noexcept {
        if (stand_in_) {
            stand_in_ = false;
            at_ = number_end_;
        } else {
            ++at_;
        }
        arrive();
    }

    // Looks at the byte the input has just come to, before the parser reads it.
    void arrive() noexcept {
        if (at_ == text_.size()) {
            return;
        }
        const char c = text_[at_];
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
                return;
            }
            if (++string_bytes_ > string_limit_) {
                string_too_long_ = true;
            }
        } else if (c == '"') {
            in_string_ = true;
            string_bytes_ = 0;
        } else if (at_ >= number_end_ && (c == '-' || (c >= '0' && c <= '9'))) {
            arrive_at_number();
        }
    }

    // Measures the number that starts here and, when it is large, stands `0` in for it.
    void arrive_at_number() noexcept;

    std::string_view text_;
    std::size_t string_limit_;
    // The byte that the parser reads next, unless `stand_in_`.
    std::size_t at_ = 0;
    bool in_string_ = false;
    // Whether the previous byte of the string was a backslash that escapes this one.
    bool escaped_ = false;
    std::size_t string_bytes_ = 0;
    bool string_too_long_ = false;
    // Where the last number that was looked at ends: its later digits start no number.
    std::size_t number_end_ = 0;
    // Whether the parser reads `0` now, in place of the number from `at_` to `number_end_`.
    bool stand_in_ = false;
    std::optional<double> large_number_;
};

}  // namespace tolv
