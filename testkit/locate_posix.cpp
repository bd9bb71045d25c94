/*
 * Finds the running program through Linux's `/proc` and classifies paths by their `stat` mode.
 */
#include <sys/stat.h>

#include "testkit/error.hpp"
#include "testkit/locate.hpp"

namespace testkit {

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    // With `ec`, an unreadable link gives an empty result instead of an exception.
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return path;
}

std::string_view executable_suffix() noexcept {
    return "";
}

entry_type entry_type_of(const std::filesystem::path& path, const std::string& context) {
    struct stat info {};
    // `stat` follows symbolic links, so a dangling one fails here.
    if (::stat(path.c_str(), &info) != 0) {
        throw_last_os_error(context);
    }
    if (S_ISREG(info.st_mode)) {
        return entry_type::regular_file;
    }
    return S_ISDIR(info.st_mode) ? entry_type::directory : entry_type::other;
}

}  // namespace testkit
