#include <cerrno>
#include <cstring>

#include "testkit/os/error.hpp"

namespace testkit {

int last_os_error_code() noexcept {
    return errno;
}

error_kind kind_of_os_code(int code) noexcept {
    switch (code) {
        case ENOENT:
            return error_kind::not_found;
        case EACCES:
        case EPERM:
            return error_kind::permission_denied;
        case EEXIST:
            return error_kind::already_exists;
        case EINVAL:
            return error_kind::invalid_input;
        case EISDIR:
            return error_kind::is_a_directory;
        case ENOTDIR:
            return error_kind::not_a_directory;
        case ENOEXEC:
            return error_kind::executable_format;
        case EPIPE:
            return error_kind::broken_pipe;
        case EINTR:
            return error_kind::interrupted;
        case ENOMEM:
            return error_kind::out_of_memory;
        case EBUSY:
        case ETXTBSY:
            return error_kind::resource_busy;
        default:
            return error_kind::other;
    }
}

std::string system_message(int code) {
    // The GNU `strerror_r` returns a pointer that may or may not point into the buffer; the XSI
    // one returns an int. Overloads pick whichever this C library declares.
    char buffer[256] = {};
    struct pick {
        static const char* text(int result, const char* buf) { return result == 0 ? buf : nullptr; }
        static const char* text(const char* result, const char*) { return result; }
    };
    const char* text = pick::text(strerror_r(code, buffer, sizeof buffer), buffer);
    if (text == nullptr || *text == '\0') {
        return "unknown error " + std::to_string(code);
    }
    return text;
}

}  // namespace testkit
