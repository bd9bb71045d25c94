#include "src/json_input.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace tolv {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether `c` may be part of a JSON number. A number ends at the first byte that is not, and in
// a JSON text that byte is white space, `,`, `]`, `}` or the end.
bool is_number_byte(char c) {
    return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The decimal exponent of a number's first significant digit is at most the exponent written
// plus the number of its digits, 64 Mi at most, so holding the written one at ± 10^12 changes no
// outcome and keeps the sum far from overflowing.
constexpr std::int64_t exponent_bound = 1'000'000'000'000;

// Any decimal that a double's rounding can hinge on has at most 767 significant digits; past
// them, only whether a nonzero digit follows matters, which one more digit `1` keeps.
constexpr std::size_t kept_digits = 800;

}  // namespace

std::optional<double> large_json_number(std::string_view token) noexcept {
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t start = at;
        while (at < token.size() && is_digit(token[at])) {
            ++at;
        }
        return token.substr(start, at - start);
    };
    const bool negative = at < token.size() && token[at] == '-';
    if (negative) {
        ++at;
    }
    const std::string_view whole = digits();
    if (whole.empty() || (whole.size() > 1 && whole[0] == '0')) {
        return std::nullopt;
    }
    std::string_view fraction;
    if (at < token.size() && token[at] == '.') {
        ++at;
        fraction = digits();
        if (fraction.empty()) {
            return std::nullopt;
        }
    }
    std::int64_t exponent = 0;
    if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
        ++at;
        const bool exponent_negative = at < token.size() && token[at] == '-';
        if (at < token.size() && (token[at] == '-' || token[at] == '+')) {
            ++at;
        }
        const std::string_view exponent_digits = digits();
        if (exponent_digits.empty()) {
            return std::nullopt;
        }
        for (const char c : exponent_digits) {
            exponent = std::min(exponent * 10 + (c - '0'), exponent_bound);
        }
        if (exponent_negative) {
            exponent = -exponent;
        }
    }
    if (at != token.size()) {
        return std::nullopt;
    }

    // The significant digits run from the first nonzero one through the whole part and the
    // fraction; `magnitude` is the decimal exponent of the first.
    std::string_view head = whole;
    std::string_view tail = fraction;
    std::int64_t magnitude = static_cast<std::int64_t>(whole.size()) - 1 + exponent;
    if (whole == "0") {
        const std::size_t first = fraction.find_first_not_of('0');
        if (first == std::string_view::npos) {
            return std::nullopt;
        }
        head = fraction.substr(first);
        tail = {};
        magnitude = exponent - static_cast<std::int64_t>(first) - 1;
    }
    if (magnitude < std::numeric_limits<double>::max_exponent10) {
        return std::nullopt;
    }

    // The value is read back by strtod from a sign, the significant digits kept as an integer, a
    // `1` for those cut off and a decimal exponent: no decimal point, which the C library would
    // read by the locale.
    std::array<char, 1 + kept_digits + 1 + 1 + 24> text{};
    std::size_t length = 0;
    if (negative) {
        text[length++] = '-';
    }
    std::size_t digit_count = 0;
    bool cut = false;
    for (const std::string_view part : {head, tail}) {
        for (std::size_t i = 0; i < part.size() && !cut; ++i) {
            if (digit_count < kept_digits) {
                text[length++] = part[i];
                ++digit_count;
            } else {
                cut = part[i] != '0';
            }
        }
    }
    if (cut) {
        text[length++] = '1';
        ++digit_count;
    }
    text[length++] = 'e';
    const std::to_chars_result written =
        std::to_chars(text.data() + length, text.data() + text.size() - 1,
                      magnitude - (static_cast<std::int64_t>(digit_count) - 1));
    *written.ptr = '\0';
    // Past the largest double strtod gives HUGE_VAL with the number's sign, an infinity.
    return std::strtod(text.data(), nullptr);
}

void json_input::arrive_at_number() noexcept {
    std::size_t end = at_;
    while (end < text_.size() && is_number_byte(text_[end])) {
        ++end;
    }
    number_end_ = end;
    if (const std::optional<double> value = large_json_number(text_.substr(at_, end - at_))) {
        large_number_ = value;
        stand_in_ = true;
    }
}

}  // namespace tolv
