#include "testkit/error.hpp"
#include "testkit/locate.hpp"
#include "testkit/windows.hpp"

namespace testkit {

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
            path.resize(length);
            return std::filesystem::path(path);
        }
        path.resize(path.size() * 2);
    }
}

std::string_view executable_suffix() noexcept {
    return ".exe";
}

entry_type entry_type_of(const std::filesystem::path& path, const std::string& context) {
    // Opening the path follows a symbolic link to its target; FILE_FLAG_BACKUP_SEMANTICS lets a
    // directory be opened too, with no access asked for.
    const HANDLE file =
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw_last_os_error(context);
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    const BOOL known = ::GetFileInformationByHandle(file, &info);
    const int code = last_os_error_code();
    ::CloseHandle(file);
    if (!known) {
        throw os_error(context, code);
    }
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? entry_type::directory
                                                                   : entry_type::regular_file;
}

}  // namespace testkit
