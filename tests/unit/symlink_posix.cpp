/*
 * Creates a symbolic link through the error_code overloads of the filesystem library, so a failure
 * comes back as false, not an exception.
 */
#include <system_error>

#include "tests/unit/test_support.hpp"

namespace unit {

bool try_symlink(const std::filesystem::path& target, const std::filesystem::path& link,
                 bool directory) {
    std::error_code ec;
    if (directory) {
        std::filesystem::create_directory_symlink(target, link, ec);
    } else {
        std::filesystem::create_symlink(target, link, ec);
    }
    return !ec;
}

}  // namespace unit
