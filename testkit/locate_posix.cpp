#include "testkit/locate.hpp"

namespace testkit {

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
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
