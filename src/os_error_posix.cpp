/*
 * On POSIX the system's raw codes are errno values, so errno_text does the wording.
 */
#include <cerrno>

#include "src/os_error.hpp"

namespace tolv {

int last_os_error() noexcept {
    return errno;
}

std::string os_error_text(std::string_view doing, int code) {
    return errno_text(doing, code);
}

}  // namespace tolv
