/*
 * Writes a whole file through a raw POSIX descriptor, repeating after short writes and
 * interruptions.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "testkit/error.hpp"
#include "testkit/fs.hpp"
#include "testkit/os_string.hpp"
#include "testkit/retry_posix.hpp"

namespace testkit {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    const std::string context = "cannot write file " + quote(to_utf8_lossy(path.native()));
    const int fd = detail::retry_on_eintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
    if (fd < 0) {
        throw_last_os_error(context);
    }
    while (!bytes.empty()) {
        const ssize_t n =
            detail::retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (n < 0) {
            // Saved before close, which may overwrite errno.
            const int code = errno;
            ::close(fd);
            throw os_error(context, code);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // close can report a delayed write error, so its result counts. EINTR is let pass and not
    // retried, as the descriptor may already be closed and its number reused by another thread.
    if (::close(fd) != 0 && errno != EINTR) {
        throw_last_os_error(context);
    }
}

}  // namespace testkit
