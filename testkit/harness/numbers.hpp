#pragma once

#include <charconv>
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

}  // namespace testkit
