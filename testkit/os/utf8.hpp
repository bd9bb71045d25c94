#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// Decodes `bytes` as UTF-8 into UTF-8 text, replacing each maximal ill-formed subsequence with
// one U+FFFD (the Unicode Standard's recommended practice, chapter 3, "U+FFFD Substitution of
// Maximal Subparts"). Well-formed input is moved through without a copy, which matters for the
// hundreds of MiB that a child may write.
std::string decode_utf8_lossy(std::string bytes);

}  // namespace testkit
