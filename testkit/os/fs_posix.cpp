#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "testkit/os/error.hpp"
#include "testkit/os/fs.hpp"
#include "testkit/os/handle.hpp"
#include "testkit/os/os_string.hpp"
#include "testkit/os/retry_posix.hpp"

namespace testkit {

entry_type entry_type_of(const std::filesystem::path& path, const std::string& context) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw_last_os_error(context);
    }
    if (S_ISREG(info.st_mode)) {
        return entry_type::regular_file;
    }
    return S_ISDIR(info.st_mode) ? entry_type::directory : entry_type::other;
}

namespace detail {

unique_handle create_for_writing(const std::filesystem::path& path, const std::string& context,
                                 bool exclusive) {
    // O_NONBLOCK for the open only: a FIFO that nobody reads would otherwise keep it waiting,
    // before any test ran, and fails at once instead (ENXIO, fifo(7)). Writes block as usual.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (exclusive ? O_EXCL : O_TRUNC);
    unique_handle file(retry_on_eintr([&] { return ::open(path.c_str(), flags, 0666); }));
    if (!file) {
        if (errno == ENXIO) {
            throw error(context + ": nothing reads the FIFO");
        }
        throw_last_os_error(context);
    }
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        throw_last_os_error(context);
    }
    return file;
}

void write_all_to(native_handle file, std::string_view bytes, const std::string& context) {
    while (!bytes.empty()) {
        const ssize_t n = retry_on_eintr([&] { return ::write(file, bytes.data(), bytes.size()); });
        if (n < 0) {
            throw_last_os_error(context);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  const std::string& context) {
    // Atomic within one file system: a reader of `to` sees the old file or the new one, never a
    // part (rename(2)).
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw_last_os_error(context);
    }
}

namespace {

// linkat with AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; through /proc/self/fd any user may link a
// file open for writing (open(2), O_TMPFILE).
std::string fd_path(const unique_handle& file) {
    return "/proc/self/fd/" + std::to_string(file.get());
}

// Whether `give_name` can name `file`: only through /proc/self/fd, which is missing where /proc
// is not mounted, and names another process's descriptor where /proc belongs to another pid
// namespace. The path must lead to this very file.
bool can_be_named(const unique_handle& file) noexcept {
    struct stat own {};
    struct stat through_proc {};
    return ::fstat(file.get(), &own) == 0 && ::stat(fd_path(file).c_str(), &through_proc) == 0 &&
           own.st_dev == through_proc.st_dev && own.st_ino == through_proc.st_ino;
}

}  // namespace

unique_handle create_unnamed_in(const std::filesystem::path& dir) noexcept {
    // Not every file system has unnamed files (open(2), O_TMPFILE: EOPNOTSUPP, or EISDIR from
    // kernels older than 3.11), and not every process can name one later; the caller then names
    // the file itself.
    unique_handle file(retry_on_eintr(
        [&] { return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); }));
    if (file && !can_be_named(file)) {
        return {};
    }
    return file;
}

void give_name(const unique_handle& file, const std::filesystem::path& path,
               const std::string& context) {
    if (::linkat(AT_FDCWD, fd_path(file).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        throw_last_os_error(context);
    }
}

unique_handle create_unnamed_scratch_in(const std::filesystem::path& dir) noexcept {
    // Readable by its owner only, should it ever be given a name; as `create_unnamed_in` says, not
    // every file system has such files.
    return unique_handle(
        retry_on_eintr([&] { return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
}

unique_handle create_scratch_at(const std::filesystem::path& path, const std::string& context) {
    unique_handle file(retry_on_eintr([&] {
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }));
    if (!file) {
        if (errno == EEXIST) {
            return file;
        }
        throw_last_os_error(context);
    }
    // The name goes at once: the open file stays the owner's alone, and nothing is left behind
    // however the process ends.
    if (::unlink(path.c_str()) != 0) {
        throw_last_os_error(context);
    }
    return file;
}

namespace {

// The most that one call reads or writes: Linux moves at most about 2 GiB per call anyway.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

off_t as_offset(std::uint64_t offset, const std::string& context) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        throw error(context + ": offset " + std::to_string(offset) + " is past what files allow");
    }
    return static_cast<off_t>(offset);
}

}  // namespace

void write_all_at(native_handle file, std::uint64_t offset, std::string_view bytes,
                  const std::string& context) {
    while (!bytes.empty()) {
        const std::size_t chunk = std::min(bytes.size(), max_transfer);
        const off_t at = as_offset(offset, context);
        const ssize_t n = retry_on_eintr([&] { return ::pwrite(file, bytes.data(), chunk, at); });
        if (n < 0) {
            throw_last_os_error(context);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

void read_all_at(native_handle file, std::uint64_t offset, std::span<char> into,
                 const std::string& context) {
    while (!into.empty()) {
        const std::size_t chunk = std::min(into.size(), max_transfer);
        const off_t at = as_offset(offset, context);
        const ssize_t n = retry_on_eintr([&] { return ::pread(file, into.data(), chunk, at); });
        if (n < 0) {
            throw_last_os_error(context);
        }
        if (n == 0) {
            throw error(context + ": the file ends at byte " + std::to_string(offset) +
                        ", before the " + std::to_string(into.size()) + " more bytes expected");
        }
        into = into.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

}  // namespace detail

}  // namespace testkit
