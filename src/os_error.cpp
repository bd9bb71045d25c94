/*
 * Builds message text from error codes; a C run-time code is wrapped in the generic category and
 * then formatted like one from the standard library.
 */
#include "src/os_error.hpp"

namespace tolv {

std::string errno_text(std::string_view doing, int code) {
    return error_code_text(doing, std::error_code(code, std::generic_category()));
}

std::string error_code_text(std::string_view doing, const std::error_code& code) {
    return std::string(doing) + ": " + code.message() + " (os error " +
           std::to_string(code.value()) + ")";
}

}  // namespace tolv
