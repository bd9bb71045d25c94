/*
 * Makes symbolic links with std::filesystem, whose error_code overloads turn a refusal by the
 * system into false instead of an exception.
 */
#include <system_error>

#include "tests/support/files.hpp"

namespace support {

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

}  // namespace support
