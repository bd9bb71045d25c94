#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    const std::string context = "cannot write file " + quote(to_utf8_lossy(path.native()));
    unique_handle file(detail::retry_on_eintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
    if (!file) {
        throw_last_os_error(context);
    }
    while (!bytes.empty()) {
        const ssize_t n =
            detail::retry_on_eintr([&] { return ::write(file.get(), bytes.data(), bytes.size()); });
        if (n < 0) {
            throw_last_os_error(context);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems (NFS, a full quota) report a failed write only here.
    if (!file.close()) {
        throw_last_os_error(context);
    }
}

}  // namespace testkit
