#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testkit {

// Text exactly as the operating system hands it over: bytes on POSIX, UTF-16 code units on
// Windows. Environment values and paths stay in this form so that nothing is lost when a value
// is not valid Unicode.
#ifdef _WIN32
using os_char = wchar_t;
#else
using os_char = char;
#endif
using os_string = std::basic_string<os_char>;
using os_string_view = std::basic_string_view<os_char>;

// Converts UTF-8 text to the native form. On POSIX the bytes are taken as they are.
os_string to_os_string(std::string_view utf8);

// Converts native text to UTF-8, or gives nothing when it is not valid Unicode.
std::optional<std::string> to_utf8(os_string_view text);

// Converts native text to UTF-8 for messages, replacing what is not valid Unicode with U+FFFD.
std::string to_utf8_lossy(os_string_view text);

// Native text as bytes for output that is bytes, such as a shell line: as they stand where
// strings are bytes (POSIX), since a path that is not UTF-8 must still name the same file there;
// as `to_utf8_lossy` gives them where strings are UTF-16 (Windows).
std::string native_bytes(os_string_view text);

}  // namespace testkit
