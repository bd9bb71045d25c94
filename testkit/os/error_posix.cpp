#include <cerrno>
#include <cstring>
#include <system_error>

#include "testkit/os/error.hpp"

namespace testkit {

int last_os_error_code() noexcept {
    return errno;
}

error_kind kind_of_os_code(int code) noexcept {
    // errno values are the generic category's own (std::generic_category, [syserr.errcat]).
    return kind_of_condition(std::generic_category().default_error_condition(code));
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
