/*
 * Takes the process id from getpid and the executable's path from procfs.
 */
#include <unistd.h>

#include <system_error>

#include "testkit/os/this_process.hpp"

namespace testkit {

std::uint32_t current_process_id() noexcept {
    return static_cast<std::uint32_t>(::getpid());
}

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    // With `ec`, an unreadable link, as where /proc is not mounted, yields nothing instead of
    // throwing.
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return path;
}

std::string_view executable_suffix() noexcept {
    return "";
}

}  // namespace testkit
