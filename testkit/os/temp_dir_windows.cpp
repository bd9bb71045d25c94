#include "testkit/os/error.hpp"
#include "testkit/os/os_string.hpp"
#include "testkit/os/temp_dir.hpp"
#include "testkit/os/windows.hpp"

namespace testkit {

namespace {

bool is_reparse_point(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool is_directory(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Removes one entry. A reparse point (a symbolic link or junction) is removed as the entry it
// is, with `RemoveDirectoryW` or `DeleteFileW`, and never entered, so its target is untouched.
void remove_entry(const os_string& path, DWORD attributes) noexcept {
    if (is_directory(attributes) && !is_reparse_point(attributes)) {
        WIN32_FIND_DATAW found;
        const os_string pattern = path + L"\\*";
        const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const os_string_view name = found.cFileName;
                if (name != L"." && name != L"..") {
                    remove_entry(path + L"\\" + found.cFileName, found.dwFileAttributes);
                }
            } while (::FindNextFileW(search, &found));
            ::FindClose(search);
        }
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if (is_directory(attributes)) {
        ::RemoveDirectoryW(path.c_str());
    } else {
        ::DeleteFileW(path.c_str());
    }
}

}  // namespace

bool remove_tree(const std::filesystem::path& path) noexcept {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        remove_entry(path.native(), attributes);
    }
    return ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
           ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

namespace detail {

std::filesystem::path platform_temp_directory() {
    // GetTempPathW counts in WCHARs and ends the path with a backslash, which goes here so that
    // the directory compares equal to the parent of what is made inside it.
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
    os_string path(buffer, length);
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) {
        path.pop_back();
    }
    return std::filesystem::absolute(std::filesystem::path(path));
}

// The directory takes the default security of its parent, the user's own temporary directory,
// which only that user (and administrators) may use.
bool make_private_directory(const std::filesystem::path& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) {
        return true;
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        return false;
    }
    throw_last_os_error("cannot create temporary directory " + quote(to_utf8_lossy(path.native())));
}

}  // namespace detail

}  // namespace testkit
