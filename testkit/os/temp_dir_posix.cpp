#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testkit/os/env.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/handle.hpp"
#include "testkit/os/retry_posix.hpp"
#include "testkit/os/temp_dir.hpp"

namespace testkit {

namespace {

// Gives the owner read, write and search permission on the directory open at `fd`, where a
// child took any of them away: removing entries needs write and search permission on their
// directory, and listing it needs read permission.
void make_usable(int fd) noexcept {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && (info.st_mode & S_IRWXU) != S_IRWXU) {
        ::fchmod(fd, (info.st_mode & 07777) | S_IRWXU);
    }
}

// Whether the directories open at `parent_fd` and `fd` lie on the same mount: the mount id
// that statx gives since Linux 5.8 (STATX_MNT_ID) tells a bind mount of a directory of the same
// file system apart, which the device number does not. Older kernels only have the device.
bool same_mount(int parent_fd, int fd) noexcept {
    struct statx parent {};
    struct statx child {};
    if (::statx(parent_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &parent) != 0 ||
        ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &child) != 0) {
        return false;
    }
    if ((parent.stx_mask & child.stx_mask & STATX_MNT_ID) != 0) {
        return parent.stx_mnt_id == child.stx_mnt_id;
    }
    return parent.stx_dev_major == child.stx_dev_major &&
           parent.stx_dev_minor == child.stx_dev_minor;
}

// Opens the directory `name` inside `parent_fd` without following a link and without entering
// another mount: a hook (as root) may have mounted a tmpfs, or bound a directory from outside,
// inside its home, and the removal must never empty those. Fails with EXDEV at a mount point.
// openat2's RESOLVE_NO_XDEV refuses it in the kernel (Linux 5.6); where openat2 is missing (or a
// seccomp filter refuses it), the mount ids of the opened directory and its parent are compared.
int open_directory_in(int parent_fd, const char* name) noexcept {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    static std::atomic<bool> has_openat2{true};
    if (has_openat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = flags;
        how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
        const long fd = detail::retry_on_eintr(
            [&] { return ::syscall(SYS_openat2, parent_fd, name, &how, sizeof how); });
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
            return static_cast<int>(fd);
        }
        has_openat2.store(false, std::memory_order_relaxed);
    }
    unique_handle fd(detail::retry_on_eintr([&] { return ::openat(parent_fd, name, flags); }));
    if (!fd) {
        return -1;
    }
    if (!same_mount(parent_fd, fd.get())) {
        errno = EXDEV;
        return -1;
    }
    return fd.release();
}

// Opens the directory `name` inside `parent_fd` as `open_directory_in` does. A directory that its
// owner may not read or search is first given those permissions back (after checking, without
// following links, that it is a directory), so a child cannot lock its own leftovers in.
int open_subdirectory(int parent_fd, const char* name) noexcept {
    const int fd = open_directory_in(parent_fd, name);
    if (fd >= 0 || errno != EACCES) {
        return fd;
    }
    struct stat info {};
    if (::fstatat(parent_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
        ::fchmodat(parent_fd, name, (info.st_mode & 07777) | S_IRWXU, 0) != 0) {
        return -1;
    }
    return open_directory_in(parent_fd, name);
}

// One directory on the way from the root of the removal down to the one being emptied.
struct level {
    std::string name;  // Its name in its parent.
    dev_t parent_device;
    ino_t parent_inode;
    // Entries of this directory that could not be removed, so that they are not entered again.
    std::set<std::string> given_up;
};

// The first subdirectory of `dir_fd` to descend into, after removing every other entry that can
// be removed, or nothing when none is left. Entries named in `given_up` are passed over.
std::optional<std::string> empty_but_subdirectories(int dir_fd,
                                                    const std::set<std::string>& given_up) {
    const int listing_fd = ::dup(dir_fd);
    if (listing_fd < 0) {
        return std::nullopt;
    }
    DIR* dir = ::fdopendir(listing_fd);
    if (dir == nullptr) {
        ::close(listing_fd);
        return std::nullopt;
    }
    // The copy shares its offset with `dir_fd`, which an earlier listing left at the end (or
    // where it stopped): without the rewind, entries listed before would never be seen again.
    ::rewinddir(dir);
    std::optional<std::string> subdirectory;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || given_up.contains(entry->d_name)) {
            continue;
        }
        // A symbolic link goes here, as an entry: unlinking never follows it.
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0) {
            continue;
        }
        // Linux answers EISDIR for a directory, POSIX allows EPERM; anything else we ignore.
        if (errno == EISDIR || errno == EPERM) {
            subdirectory = entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    return subdirectory;
}

// Removes everything below the directory open at `root_fd`, depth first, holding at most a few
// descriptors whatever the depth: the way down is kept as names, and the way up is taken through
// "..", checked against the device and inode recorded on the way down, so that the walk stops
// rather than step outside the tree if a lingering process moved a directory meanwhile. Entries
// are opened relative to their parent with `O_NOFOLLOW`, so a symbolic link is unlinked as an
// entry and never entered. Returns whether everything below the root went.
bool remove_contents(unique_handle root_fd) noexcept {
    unique_handle fd = std::move(root_fd);
    make_usable(fd.get());
    std::vector<level> path;
    std::set<std::string> root_given_up;
    bool complete = true;
    try {
        while (true) {
            std::set<std::string>& given_up = path.empty() ? root_given_up : path.back().given_up;
            if (const std::optional<std::string> name =
                    empty_but_subdirectories(fd.get(), given_up)) {
                unique_handle child(open_subdirectory(fd.get(), name->c_str()));
                struct stat here {};
                if (!child || ::fstat(fd.get(), &here) != 0) {
                    given_up.insert(*name);
                    complete = false;
                    continue;
                }
                make_usable(child.get());
                path.push_back(level{*name, here.st_dev, here.st_ino, {}});
                fd = std::move(child);
                continue;
            }
            if (path.empty()) {
                return complete;
            }
            // This directory is as empty as it gets: go up and remove it.
            unique_handle parent(detail::retry_on_eintr(
                [&] { return ::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
            struct stat info {};
            if (!parent || ::fstat(parent.get(), &info) != 0 ||
                info.st_dev != path.back().parent_device ||
                info.st_ino != path.back().parent_inode) {
                return false;
            }
            fd = std::move(parent);
            const std::string name = std::move(path.back().name);
            path.pop_back();
            if (::unlinkat(fd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
                (path.empty() ? root_given_up : path.back().given_up).insert(name);
                complete = false;
            }
        }
    } catch (const std::bad_alloc&) {
        // The names on the way down need memory; without it the removal stops where it is.
        return false;
    }
}

}  // namespace

bool remove_tree(const std::filesystem::path& path) noexcept {
    // The root is opened from its parent as every directory below it is: a link in its place is
    // removed, never followed, and a mount on it is left alone.
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    const unique_handle parent_fd(detail::retry_on_eintr(
        [&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!parent_fd) {
        return errno == ENOENT;
    }
    const std::string name = path.filename().string();
    unique_handle fd(open_directory_in(parent_fd.get(), name.c_str()));
    if (!fd) {
        if (errno == EXDEV) {
            return false;
        }
        return ::unlinkat(parent_fd.get(), name.c_str(), 0) == 0 || errno == ENOENT;
    }
    remove_contents(std::move(fd));
    return ::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

namespace detail {

std::filesystem::path platform_temp_directory() {
    // The same rule as `std::filesystem::temp_directory_path` and `mkstemp`'s callers: TMPDIR
    // when it names something, else /tmp.
    const std::optional<os_string> tmpdir = env::get("TMPDIR");
    std::filesystem::path dir = tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp";
    return std::filesystem::absolute(dir);
}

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
