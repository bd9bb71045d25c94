/*
 * Supplies the Windows side of the error layer: the thread's last code, its kind and its text.
 * Codes travel as `int` in the shared interface and are cast back to `DWORD` here before use. A
 * code without a kind of its own becomes `other`, and one without a system text still gets a
 * message with its number.
 */
#include <string>

#include "testkit/os/error.hpp"
#include "testkit/os/os_string.hpp"
#include "testkit/os/windows.hpp"

namespace testkit {

int last_os_error_code() noexcept {
    return static_cast<int>(::GetLastError());
}

error_kind kind_of_os_code(int code) noexcept {
    switch (static_cast<DWORD>(code)) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_ENVVAR_NOT_FOUND:
            return error_kind::not_found;
        case ERROR_ACCESS_DENIED:
            return error_kind::permission_denied;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return error_kind::already_exists;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return error_kind::invalid_input;
        case ERROR_DIRECTORY:
            return error_kind::not_a_directory;
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH:
            return error_kind::executable_format;
        case ERROR_BROKEN_PIPE:
        // Writing to a pipe whose other end is closing gives this code instead of
        // `ERROR_BROKEN_PIPE`.
        case ERROR_NO_DATA:
            return error_kind::broken_pipe;
        case ERROR_OPERATION_ABORTED:
            return error_kind::interrupted;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return error_kind::out_of_memory;
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return error_kind::resource_busy;
        default:
            return error_kind::other;
    }
}

std::string system_message(int code) {
    wchar_t* buffer = nullptr;
    // With `ALLOCATE_BUFFER` the system stores a pointer to its own buffer through this argument,
    // hence the cast, and `LocalFree` must release it. `IGNORE_INSERTS` leaves placeholders such
    // as `%1` as they are, since no arguments are passed for them.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        return "unknown error " + std::to_string(code);
    }
    os_string text(buffer, length);
    ::LocalFree(buffer);
    // The system's texts end with a line break, and often a full stop; a message goes on after.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                             text.back() == L'.')) {
        // "Access is denied." with its line break loses the line feed, the carriage return and the
        // full stop, and stops at the "d".
        text.pop_back();
    }
    return to_utf8_lossy(text);
}

}  // namespace testkit
