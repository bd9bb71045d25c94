/*
 * Turns arbitrary bytes into one quoted, printable string, working from front to back. Each round
 * measures the UTF-8 sequence at the front, escapes or copies it, and drops it from the view. A
 * malformed byte is dropped alone, so the loop moves on with any input.
 */
#include "src/quote.hpp"

#include <cstdint>

namespace tolv {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string& out, std::string_view prefix, unsigned value) {
    out += prefix;
    out += hex_digits[(value >> 4) & 0xF];
    out += hex_digits[value & 0xF];
}

// The length of the well-formed UTF-8 sequence at the start of `bytes` (Table 3-7 of the
// Unicode Standard, "Well-Formed UTF-8 Byte Sequences"), or 0 when there is none.
std::size_t sequence_length(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const auto continuation = [&](std::size_t i, std::uint8_t low, std::uint8_t high) {
        // The bounds check comes first, so a sequence cut off by the end of the text gives 0
        // instead of a read past it.
        return i < bytes.size() && byte(i) >= low && byte(i) <= high;
    };
    // Needs at least one byte, which the loop in `quote` ensures.
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation(1, 0x80, 0xBF) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After E0 a lower second byte would be an overlong form; after ED a higher one would
        // encode a surrogate.
        const std::uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
        const std::uint8_t high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const std::uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
        const std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2, 0x80, 0xBF) &&
                       continuation(3, 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    return 0;
}

}  // namespace

std::string quote(std::string_view bytes) {
    std::string out = "\"";
    while (!bytes.empty()) {
        const std::size_t length = sequence_length(bytes);
        const auto lead = static_cast<std::uint8_t>(bytes[0]);
        if (length == 0) {
            append_hex(out, "\\x", lead);
            // Only one byte goes, so the next is judged afresh: E2 82 41 gives \xe2\x82A.
            bytes.remove_prefix(1);
            continue;
        }
        if (length == 1) {
            if (lead < 0x20 || lead == 0x7F) {
                append_hex(out, "\\x", lead);
            } else {
                if (lead == '"' || lead == '\\') {
                    out += '\\';
                }
                out += static_cast<char>(lead);
            }
        } else if (length == 2 && lead == 0xC2 && static_cast<std::uint8_t>(bytes[1]) < 0xA0) {
            append_hex(out, "\\u00", static_cast<std::uint8_t>(bytes[1]));
        } else {
            out += bytes.substr(0, length);
        }
        bytes.remove_prefix(length);
    }
    out += '"';
    return out;
}

}  // namespace tolv
