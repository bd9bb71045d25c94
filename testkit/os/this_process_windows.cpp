/*
 * Answers from Win32 calls, growing a buffer until the executable's path fits.
 */
#include <string>

#include "testkit/os/os_string.hpp"
#include "testkit/os/this_process.hpp"
#include "testkit/os/windows.hpp"

namespace testkit {

std::uint32_t current_process_id() noexcept {
    return ::GetCurrentProcessId();
}

std::optional<std::filesystem::path> current_executable() {
    os_string path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return std::nullopt;
        }
        // A full buffer means the path was cut short.
        if (length < path.size()) {
            // On success the length leaves out the terminating NUL, so this drops the unused tail.
            path.resize(length);
            return std::filesystem::path(path);
        }
        // A 300-unit path fills the first 260 units, so the next round tries 520 and fits.
        path.resize(path.size() * 2);
    }
}

std::string_view executable_suffix() noexcept {
    return ".exe";
}

}  // namespace testkit
