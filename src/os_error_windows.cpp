/*
 * Words Windows error codes for messages, asking the system for the text and converting it from
 * UTF-16 to UTF-8.
 */
#include <windows.h>

#include "src/os_error.hpp"
#include "src/wide_text_windows.hpp"

namespace tolv {

namespace {

// The system's text for a Windows error code, in UTF-8, without the line break that
// FormatMessage ends it with.
std::string system_text(DWORD code) {
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // `buffer`, hence the cast of a pointer to it.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring wide = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
    LocalFree(buffer);
    // The full stop goes too, because the code follows on the same line: "Access is denied.\r\n"
    // ends up as "Access is denied (os error 5)".
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ' ||
                             wide.back() == L'.')) {
        wide.pop_back();
    }
    if (wide.empty()) {
        return "unknown error " + std::to_string(code);
    }
    return wide_to_utf8(wide);
}

}  // namespace

int last_os_error() noexcept {
    return static_cast<int>(GetLastError());
}

std::string os_error_text(std::string_view doing, int code) {
    return std::string(doing) + ": " + system_text(static_cast<DWORD>(code)) + " (os error " +
           std::to_string(code) + ")";
}

}  // namespace tolv
