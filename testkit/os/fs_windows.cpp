#include <algorithm>
#include <string>

#include "testkit/os/error.hpp"
#include "testkit/os/fs.hpp"
#include "testkit/os/handle.hpp"
#include "testkit/os/os_string.hpp"
#include "testkit/os/windows.hpp"

namespace testkit {

entry_type entry_type_of(const std::filesystem::path& path, const std::string& context) {
    // Opening the path follows a symbolic link to its target; FILE_FLAG_BACKUP_SEMANTICS lets a
    // directory be opened too, with no access asked for.
    const HANDLE opened =
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        throw_last_os_error(context);
    }
    const unique_handle file(opened);
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
        throw_last_os_error(context);
    }
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? entry_type::directory
                                                                   : entry_type::regular_file;
}

namespace detail {

unique_handle create_for_writing(const std::filesystem::path& path, const std::string& context,
                                 bool exclusive) {
    const HANDLE opened =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                      exclusive ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        throw_last_os_error(context);
    }
    return unique_handle(opened);
}

void write_all_to(native_handle file, std::string_view bytes, const std::string& context) {
    while (!bytes.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count; a gibibyte at a time stays well inside it.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
            throw_last_os_error(context);
        }
        bytes.remove_prefix(written);
    }
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  const std::string& context) {
    // MOVEFILE_REPLACE_EXISTING replaces a file that is there; on one volume the move is a
    // rename, so a reader sees the old file or the new one (MoveFileExW).
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        throw_last_os_error(context);
    }
}

unique_handle create_unnamed_in(const std::filesystem::path&) noexcept {
    // Windows has no files without names; the caller names the file itself.
    return unique_handle();
}

void give_name(const unique_handle&, const std::filesystem::path&, const std::string&) {}

unique_handle create_unnamed_scratch_in(const std::filesystem::path&) noexcept {
    // Windows has no files without names; `create_scratch_at` names one that goes when closed.
    return unique_handle();
}

unique_handle create_scratch_at(const std::filesystem::path& path, const std::string& context) {
    // Deleted with its last handle, also when the process is killed (FILE_FLAG_DELETE_ON_CLOSE);
    // shared with nobody meanwhile; temporary, so that the system keeps it in its cache rather than
    // writing it out when it can.
    const HANDLE opened = ::CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
            return unique_handle();
        }
        throw_last_os_error(context);
    }
    return unique_handle(opened);
}

namespace {

// WriteFile and ReadFile take a 32-bit count; a gibibyte at a time stays well inside it.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

// Where a synchronous call reads or writes: the position in an OVERLAPPED overrides the handle's
// own (ReadFile, WriteFile).
OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

}  // namespace

void write_all_at(native_handle file, std::uint64_t offset, std::string_view bytes,
                  const std::string& context) {
    while (!bytes.empty()) {
        const auto chunk = static_cast<DWORD>(std::min(bytes.size(), max_transfer));
        OVERLAPPED where = at(offset);
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, &where)) {
            throw_last_os_error(context);
        }
        bytes.remove_prefix(written);
        offset += written;
    }
}

void read_all_at(native_handle file, std::uint64_t offset, std::span<char> into,
                 const std::string& context) {
    while (!into.empty()) {
        const auto chunk = static_cast<DWORD>(std::min(into.size(), max_transfer));
        OVERLAPPED where = at(offset);
        DWORD read = 0;
        if (!::ReadFile(file, into.data(), chunk, &read, &where)) {
            if (::GetLastError() != ERROR_HANDLE_EOF) {
                throw_last_os_error(context);
            }
            read = 0;
        }
        if (read == 0) {
            throw error(context + ": the file ends at byte " + std::to_string(offset) +
                        ", before the " + std::to_string(into.size()) + " more bytes expected");
        }
        into = into.subspan(read);
        offset += read;
    }
}

}  // namespace detail

}  // namespace testkit
