#include "testkit/os/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "testkit/os/utf8_detail.hpp"

namespace testkit {

namespace {

// The outcome of looking at one sequence: how many bytes it spans, and whether they form a
// well-formed character or a maximal ill-formed subpart.
struct sequence {
    std::size_t length;
    bool valid;
};

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Looks at the sequence that starts at `bytes[pos]`. An ill-formed sequence spans the lead byte
// and every continuation byte that still fit a well-formed sequence, so that decoding resumes
// at the first byte that did not fit (Unicode Standard, table 3-7).
sequence next_sequence(std::string_view bytes, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) {
        return {1, true};
    }
    std::size_t needed = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
        needed = 1;
    } else if (lead == 0xE0) {
        needed = 2;
        second_low = 0xA0;
    } else if (in_range(lead, 0xE1, 0xEC) || lead == 0xEE || lead == 0xEF) {
        needed = 2;
    } else if (lead == 0xED) {
        needed = 2;
        second_high = 0x9F;
    } else if (lead == 0xF0) {
        needed = 3;
        second_low = 0x90;
    } else if (in_range(lead, 0xF1, 0xF3)) {
        needed = 3;
    } else if (lead == 0xF4) {
        needed = 3;
        second_high = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t length = 1;
    for (std::size_t i = 1; i <= needed; ++i) {
        if (pos + i >= bytes.size()) {
            return {length, false};
        }
        const auto byte = static_cast<unsigned char>(bytes[pos + i]);
        const bool fits =
            i == 1 ? in_range(byte, second_low, second_high) : in_range(byte, 0x80, 0xBF);
        if (!fits) {
            return {length, false};
        }
        ++length;
    }
    return {length, true};
}

// Skips a run of ASCII bytes eight at a time; most of what a hook writes is ASCII.
std::size_t skip_ascii(std::string_view bytes, std::size_t pos) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    while (pos + 8 <= bytes.size()) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + pos, sizeof word);
        if ((word & high_bits) != 0) {
            break;
        }
        pos += 8;
    }
    while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) {
        ++pos;
    }
    return pos;
}

// The scalar check, from `pos` on, which must be the start of a character: the well-formed
// sequences are checked inline, by their lead byte's row of table 3-7, and the first ill-formed
// one ends the prefix. The vector path leaves it at most a few dozen bytes.
std::size_t scalar_valid_prefix(const unsigned char* data, std::size_t size, std::size_t pos) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    while (pos < size) {
        const unsigned char lead = data[pos];
        if (lead < 0x80) {
            pos = skip_ascii(bytes, pos);
            continue;
        }
        const std::size_t left = size - pos;
        if (lead >= 0xC2 && lead <= 0xDF) {
            if (left < 2 || (data[pos + 1] & 0xC0) != 0x80) {
                return pos;
            }
            pos += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            if (left < 3 || !in_range(data[pos + 1], low, high) || (data[pos + 2] & 0xC0) != 0x80) {
                return pos;
            }
            pos += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            if (left < 4 || !in_range(data[pos + 1], low, high) || (data[pos + 2] & 0xC0) != 0x80 ||
                (data[pos + 3] & 0xC0) != 0x80) {
                return pos;
            }
            pos += 4;
        } else {
            return pos;
        }
    }
    return size;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) noexcept {
    // Whole blocks go through the vector check where there is one; the scalar check finishes
    // the last few bytes, and finds the exact end before an ill-formed sequence.
    const auto* const data = reinterpret_cast<const unsigned char*>(bytes.data());
    return scalar_valid_prefix(data, bytes.size(), detail::well_formed_blocks(data, bytes.size()));
}

std::size_t ill_formed_prefix(std::string_view bytes) noexcept {
    if (bytes.empty()) {
        return 0;
    }
    const sequence seq = next_sequence(bytes, 0);
    return seq.valid ? 0 : seq.length;
}

namespace {

// The decoding of `bytes` into a new `Text`, which has room reserved and then takes the
// well-formed prefix and the rest piece by piece.
template <class Text>
Text decode_into_new(std::string_view bytes, std::size_t valid) {
    Text text;
    // Room for all, and for some replacements; a replacement is three bytes for at least one.
    text.reserve(bytes.size() + bytes.size() / 8 + replacement_character.size());
    text.append(bytes.substr(0, valid));
    decode_utf8_lossy_to(bytes.substr(valid),
                         [&text](std::string_view piece) { text.append(piece); });
    return text;
}

}  // namespace

std::string decode_utf8_lossy(std::string bytes) {
    const std::size_t valid = valid_utf8_prefix(bytes);
    if (valid == bytes.size()) {
        return bytes;
    }
    return decode_into_new<std::string>(bytes, valid);
}

byte_buffer decode_utf8_lossy(byte_buffer bytes) {
    const std::size_t valid = valid_utf8_prefix(bytes);
    if (valid == bytes.size()) {
        return bytes;
    }
    return decode_into_new<byte_buffer>(bytes, valid);
}

std::string_view truncate_utf8(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    // Step back over continuation bytes so the cut lands before a lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

}  // namespace testkit
