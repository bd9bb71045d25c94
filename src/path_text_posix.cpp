/*
 * Gives the path's native string, which on POSIX is already bytes.
 */
#include "src/path_text.hpp"

namespace tolv {

std::string path_text(const std::filesystem::path& path) {
    return path.native();
}

}  // namespace tolv
