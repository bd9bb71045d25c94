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

}  // namespace testkit
