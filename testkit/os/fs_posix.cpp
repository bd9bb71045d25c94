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

namespace detail {

unique_handle create_for_writing(const std::filesystem::path& path, const std::string& context) {
    unique_handle file(retry_on_eintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
    if (!file) {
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

}  // namespace detail

}  // namespace testkit
