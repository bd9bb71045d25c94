/*
 * Creates directories and writes whole files, turning failures into errors that name the path; the
 * platform's half does the opening and writing.
 */
#include "testkit/os/fs.hpp"

#include <system_error>

#include "testkit/os/error.hpp"
#include "testkit/os/os_string.hpp"

namespace testkit {

void create_directories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        throw os_error("cannot create directory " + quote(to_utf8_lossy(path.native())), ec);
    }
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // Built before the file is opened, because creating, writing and closing all report their
    // failures with it.
    const std::string context = "cannot write file " + quote(to_utf8_lossy(path.native()));
    unique_handle file = detail::create_for_writing(path, context);
    detail::write_all_to(file.get(), bytes, context);
    // Some file systems (NFS, a full quota) report a failed write only here.
    if (!file.close()) {
        throw_last_os_error(context);
    }
}

}  // namespace testkit
