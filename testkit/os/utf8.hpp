#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "testkit/os/byte_buffer.hpp"

namespace testkit {

// The replacement character U+FFFD as UTF-8.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes) noexcept;

inline bool is_valid_utf8(std::string_view bytes) noexcept {
    return valid_utf8_prefix(bytes) == bytes.size();
}

// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string_view truncate_utf8(std::string_view text, std::size_t limit) noexcept;

// How many bytes at the start of `bytes` one U+FFFD replaces: the length of the maximal
// ill-formed subpart there, or 0 when `bytes` is empty or starts with a well-formed character.
std::size_t ill_formed_prefix(std::string_view bytes) noexcept;

// Hands `bytes`, decoded as `decode_utf8_lossy` does, to `write` piece by piece: each
// well-formed stretch as it stands, and `replacement_character` for each maximal ill-formed
// subpart. Nothing is copied, so a report can stream a message of any size.
template <typename Write>
void decode_utf8_lossy_to(std::string_view bytes, Write&& write) {
    while (!bytes.empty()) {
        const std::size_t valid = valid_utf8_prefix(bytes);
        if (valid > 0) {
            write(bytes.substr(0, valid));
            bytes.remove_prefix(valid);
        }
        if (!bytes.empty()) {
            write(replacement_character);
            bytes.remove_prefix(ill_formed_prefix(bytes));
        }
    }
}

// Decodes `bytes` as UTF-8 into UTF-8 text, replacing each maximal ill-formed subsequence with
// one U+FFFD (the Unicode Standard's recommended practice, chapter 3, "U+FFFD Substitution of
// Maximal Subparts"). Well-formed input is moved through without a copy, which matters for the
// hundreds of MiB that a child may write.
std::string decode_utf8_lossy(std::string bytes);
byte_buffer decode_utf8_lossy(byte_buffer bytes);

}  // namespace testkit
