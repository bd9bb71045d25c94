#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "src/os_error.hpp"
#include "src/registry_file.hpp"

namespace tolv {

namespace {

// An open file descriptor, closed when the owner goes.
class file_descriptor {
  public:
    explicit file_descriptor(int fd) noexcept : fd_(fd) {}
    file_descriptor(file_descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    file_descriptor& operator=(file_descriptor&&) = delete;
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    ~file_descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    int get() const noexcept { return fd_; }

  private:
    int fd_;
};

}  // namespace

file_read read_regular_file(const std::filesystem::path& path, std::string_view label,
                            std::size_t limit) {
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer (POSIX
    // open(), "O_NONBLOCK"); O_NOCTTY keeps a terminal device from becoming ours. The type is
    // then checked on the descriptor, so a name swapped after the open changes nothing.
    const file_descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        return file_read::failure(os_error_text("cannot open " + std::string(label), errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return file_read::failure(os_error_text("cannot inspect " + std::string(label), errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return file_read::failure(std::string(label) + " is not a regular file");
    }
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) {
        return file_read::failure(too_large_problem(label, limit));
    }
    // The file may grow after the fstat: one byte past the limit is read to notice that.
    std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t size = 0;
    while (true) {
        if (size == bytes.size()) {
            if (size > limit) {
                return file_read::failure(too_large_problem(label, limit));
            }
            bytes.resize(std::min(limit + 1, size * 2 + 4096));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + size, bytes.size() - size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return file_read::failure(os_error_text("cannot read " + std::string(label), errno));
        }
        if (n == 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    bytes.resize(size);
    return file_read{std::move(bytes), {}};
}

}  // namespace tolv
