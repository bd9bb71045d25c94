/*
 * Writes a whole file through a Win32 handle, in as many WriteFile calls as its size needs.
 */
#include "testkit/error.hpp"
#include "testkit/fs.hpp"
#include "testkit/os_string.hpp"
#include "testkit/windows.hpp"

namespace testkit {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    const std::string context = "cannot write file " + quote(to_utf8_lossy(path.native()));
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw_last_os_error(context);
    }
    while (!bytes.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so a larger size would be cut by the cast; 2.5 GiB goes
        // out as 1, 1 and 0.5 GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
            // Saved before CloseHandle, which may replace the last error.
            const int code = last_os_error_code();
            ::CloseHandle(file);
            throw os_error(context, code);
        }
        bytes.remove_prefix(written);
    }
    if (!::CloseHandle(file)) {
        throw_last_os_error(context);
    }
}

}  // namespace testkit
