// The lossy UTF-8 decoder against a small reference decoder written from the Unicode Standard's
// table of well-formed byte sequences: same output, the same valid prefix, valid UTF-8 out, valid
// input unchanged; on the input as it is and widened to reach the 32-byte vector path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "testkit/os/utf8.hpp"

namespace {

struct byte_range {
    unsigned char low, high;
};

// Table 3-7, "Well-Formed UTF-8 Byte Sequences": one row per form, one range per byte.
struct form {
    std::size_t length;
    byte_range bytes[4];
};

constexpr form forms[] = {
    {1, {{0x00, 0x7F}}},
    {2, {{0xC2, 0xDF}, {0x80, 0xBF}}},
    {3, {{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}},
    {3, {{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {3, {{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}},
    {3, {{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {4, {{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {4, {{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {4, {{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}},
};

// Whether `bytes` is the start (or the whole) of some form.
bool fits_a_form(std::string_view bytes, bool whole) {
    for (const form& f : forms) {
        if (bytes.size() > f.length || (whole && bytes.size() != f.length)) {
            continue;
        }
        bool fits = true;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            fits = fits && b >= f.bytes[i].low && b <= f.bytes[i].high;
        }
        if (fits) {
            return true;
        }
    }
    return false;
}

// At each position: a whole well-formed sequence is copied; otherwise the longest prefix of a
// form (at least one byte) is one maximal ill-formed subpart and becomes one U+FFFD.
std::string reference_decode(std::string_view bytes) {
    std::string text;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        bool copied = false;
        for (std::size_t length = 1; length <= 4 && pos + length <= bytes.size(); ++length) {
            if (fits_a_form(bytes.substr(pos, length), true)) {
                text.append(bytes.substr(pos, length));
                pos += length;
                copied = true;
                break;
            }
        }
        if (copied) {
            continue;
        }
        std::size_t subpart = 1;
        for (std::size_t length = 3; length >= 1; --length) {
            if (pos + length <= bytes.size() && fits_a_form(bytes.substr(pos, length), false)) {
                subpart = length;
                break;
            }
        }
        text.append(testkit::replacement_character);
        pos += subpart;
    }
    return text;
}

bool is_valid_by_reference(std::string_view bytes) {
    return reference_decode(bytes) == bytes &&
           bytes.find(testkit::replacement_character) == std::string_view::npos;
}

// The length of the longest well-formed prefix, by the reference: where its decoding first
// differs from the input, backed up to the start of the character there.
std::size_t reference_valid_prefix(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t length = 0;
        for (std::size_t n = 1; n <= 4 && pos + n <= bytes.size(); ++n) {
            if (fits_a_form(bytes.substr(pos, n), true)) {
                length = n;
                break;
            }
        }
        if (length == 0) {
            return pos;
        }
        pos += length;
    }
    return pos;
}

void check_against_reference(const std::string& input) {
    const std::string decoded = testkit::decode_utf8_lossy(input);
    fuzz::check(decoded == reference_decode(input));
    // The runner decodes captured buffers, not strings: the same result is due.
    fuzz::check(testkit::decode_utf8_lossy(testkit::byte_buffer(input)) == decoded);
    fuzz::check(testkit::is_valid_utf8(decoded) && reference_decode(decoded) == decoded);
    fuzz::check(testkit::is_valid_utf8(input) == (reference_decode(input) == input));
    fuzz::check(testkit::valid_utf8_prefix(input) == reference_valid_prefix(input));
    fuzz::check(!is_valid_by_reference(input) || decoded == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    check_against_reference(input);
    // The vector path checks 32 bytes at a time and only whole blocks: the input again, repeated
    // to at least three blocks after 0 to 31 ASCII bytes (chosen by the first byte), so that
    // every part of a short input also lands on each place in a block and across its boundary.
    if (size > 0) {
        std::string widened(data[0] % 32, 'a');
        while (widened.size() < 96) {
            widened += input;
        }
        check_against_reference(widened);
    }
    return 0;
}
