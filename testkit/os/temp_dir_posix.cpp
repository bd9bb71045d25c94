#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "testkit/os/env.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/temp_dir.hpp"

namespace testkit {

namespace {

// Removes everything inside the directory open at `dir_fd`, then closes it. Entries are opened
// relative to their parent with `O_NOFOLLOW`, so a symbolic link is unlinked as an entry and
// never entered, even if a child swaps a directory for a link meanwhile.
void remove_contents(int dir_fd) noexcept {
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return;
    }
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0) {
            continue;
        }
        // Linux answers EISDIR for a directory, POSIX allows EPERM; anything else we ignore.
        if (errno != EISDIR && errno != EPERM) {
            continue;
        }
        const int child =
            ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            continue;
        }
        remove_contents(child);
        ::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR);
    }
    ::closedir(dir);
}

}  // namespace

std::filesystem::path system_temp_directory() {
    // The same rule as `std::filesystem::temp_directory_path` and `mkstemp`'s callers: TMPDIR
    // when it names something, else /tmp.
    const std::optional<os_string> tmpdir = env::get("TMPDIR");
    std::filesystem::path dir = tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp";
    return std::filesystem::absolute(dir);
}

void remove_tree(const std::filesystem::path& path) noexcept {
    // A link in place of the root itself is removed, never followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlink(path.c_str());
        return;
    }
    remove_contents(fd);
    ::rmdir(path.c_str());
}

namespace detail {

bool make_private_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), S_IRWXU) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    throw_last_os_error("cannot create temporary directory " + quote(path.string()));
}

}  // namespace detail

}  // namespace testkit
