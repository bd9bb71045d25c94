#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "src/os_error.hpp"
#include "src/registry_file.hpp"

namespace tolv {

namespace {

// An open file handle, closed when the owner goes.
class file_handle {
  public:
    explicit file_handle(HANDLE handle) noexcept : handle_(handle) {}
    file_handle(file_handle&& other) noexcept : handle_(other.handle_) {
        other.handle_ = INVALID_HANDLE_VALUE;
    }
    file_handle& operator=(file_handle&&) = delete;
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;
    ~file_handle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }

    HANDLE get() const noexcept { return handle_; }

  private:
    HANDLE handle_;
};

}  // namespace

file_read read_regular_file(const std::filesystem::path& path, std::string_view label,
                            std::size_t limit) {
    // Without FILE_FLAG_BACKUP_SEMANTICS, CreateFileW refuses to open a directory (documented
    // under "Directories" for CreateFileW), so a directory fails here with access denied.
    const file_handle file(CreateFileW(path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Access is also what a directory answers; that is no permission problem but the wrong
        // type, and is said so.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return file_read::failure(std::string(label) + " is not a regular file");
        }
        return file_read::failure(
            os_error_text("cannot open " + std::string(label), static_cast<int>(code)));
    }
    // A pipe, a console or a character device is FILE_TYPE_PIPE or FILE_TYPE_CHAR.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        return file_read::failure(std::string(label) + " is not a regular file");
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) {
        return file_read::failure(os_error_text("cannot inspect " + std::string(label),
                                                static_cast<int>(GetLastError())));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return file_read::failure(std::string(label) + " is not a regular file");
    }
    const std::uint64_t file_size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (file_size > limit) {
        return file_read::failure(too_large_problem(label, limit));
    }
    // The file may grow after the query: one byte past the limit is read to notice that.
    std::string bytes(static_cast<std::size_t>(file_size) + 1, '\0');
    std::size_t size = 0;
    while (true) {
        if (size == bytes.size()) {
            if (size > limit) {
                return file_read::failure(too_large_problem(label, limit));
            }
            bytes.resize(std::min(limit + 1, size * 2 + 4096));
        }
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - size, 1 << 20));
        DWORD n = 0;
        if (!ReadFile(file.get(), bytes.data() + size, chunk, &n, nullptr)) {
            return file_read::failure(os_error_text("cannot read " + std::string(label),
                                                    static_cast<int>(GetLastError())));
        }
        if (n == 0) {
            break;
        }
        size += n;
    }
    bytes.resize(size);
    return file_read{std::move(bytes), {}};
}

}  // namespace tolv
