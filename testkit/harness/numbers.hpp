#pragma once

#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

namespace testkit {

// `text` as a whole decimal number that fits an `unsigned`, or nothing: no sign, no blanks, no
// other characters around it. Options and the environment's counts are read this one way.
inline std::optional<unsigned> parse_unsigned(std::string_view text) noexcept {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// `text` as a duration in seconds, whole or with up to three decimals ("5", "0.25"), or
// nothing. Options and the environment's durations are read this one way.
inline std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) noexcept {
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const std::optional<unsigned> seconds = parse_unsigned(whole);
    if (!seconds || fraction.size() > 3 || (point != std::string_view::npos && fraction.empty())) {
        return std::nullopt;
    }
    unsigned milliseconds = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const char digit = i < fraction.size() ? fraction[i] : '0';
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        milliseconds = milliseconds * 10 + static_cast<unsigned>(digit - '0');
    }
    return std::chrono::seconds(*seconds) + std::chrono::milliseconds(milliseconds);
}

}  // namespace testkit
