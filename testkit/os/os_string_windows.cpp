/*
 * Converts between UTF-16 and UTF-8 with the Win32 calls, each made twice: first without an output
 * buffer to learn the size, then to fill a string of that size. Both conversions to UTF-8 go
 * through narrow, whose flags decide whether ill-formed text fails or is replaced.
 */
#include "testkit/os/os_string.hpp"
#include "testkit/os/windows.hpp"

namespace testkit {

namespace {

std::optional<std::string> narrow(os_string_view text, DWORD flags) {
    // A zero length makes the call return 0, which reads as a failure below, so empty text is
    // answered here.
    if (text.empty()) {
        return std::string();
    }
    const int length = static_cast<int>(text.size());
    const int size =
        ::WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::nullopt;
    }
    // The length was passed explicitly, so the size counts no terminator.
    std::string utf8(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, flags, text.data(), length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

}  // namespace

os_string to_os_string(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    // Without MB_ERR_INVALID_CHARS, ill-formed input becomes U+FFFD rather than an error.
    const int length = static_cast<int>(utf8.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    os_string wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), size);
    return wide;
}

std::optional<std::string> to_utf8(os_string_view text) {
    // An unpaired surrogate is what makes UTF-16 text not valid Unicode.
    return narrow(text, WC_ERR_INVALID_CHARS);
}

std::string to_utf8_lossy(os_string_view text) {
    return narrow(text, 0).value_or("");
}

std::string native_bytes(os_string_view text) {
    return to_utf8_lossy(text);
}

}  // namespace testkit
