#include <windows.h>

#include "tests/support/files.hpp"

namespace support {

// MinGW's std::filesystem cannot make links, so the system is asked directly, with the target
// in backslash form: a link keeps its target text as given.
bool try_symlink(const std::filesystem::path& target, const std::filesystem::path& link,
                 bool directory) {
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                        (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    std::filesystem::path native_target = target;
    native_target.make_preferred();
    if (!CreateSymbolicLinkW(link.c_str(), native_target.c_str(), flags)) {
        return false;
    }
    // Wine makes links to files that it then cannot open; such a link is no link for a test.
    if (GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
        directory ? RemoveDirectoryW(link.c_str()) : DeleteFileW(link.c_str());
        return false;
    }
    return true;
}

}  // namespace support
