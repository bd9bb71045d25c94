/*
 * Reads and changes the process's environment through the wide-character Windows calls, under the
 * lock shared by the whole module. Names and values are checked and copied into NUL-terminated
 * strings before the lock is taken. Reading has to grow its buffer to fit, and a snapshot walks
 * one block that holds all entries end to end.
 */
#include <mutex>

#include "testkit/os/env.hpp"
#include "testkit/os/env_detail.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/windows.hpp"

namespace testkit::env {

using detail::describe_change;
using detail::env_mutex;
using detail::valid_name;

std::optional<os_string> get(os_string_view name) {
    if (!valid_name(name)) {
        return std::nullopt;
    }
    const os_string key(name);
    std::lock_guard lock(env_mutex());
    os_string value(64, L'\0');
    while (true) {
        // An empty value also gives 0, so the error code tells it from a missing variable.
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length =
            ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return os_string();
        }
        // The call counts the terminating NUL only when the buffer is too small. A value of 100
        // characters first gives 101, the buffer grows to 101, and the next call gives 100, which
        // is below the size and so the final length. It loops because code that bypasses the lock
        // may lengthen the value between two calls.
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);  // The size needed, terminating NUL included.
    }
}

void set(os_string_view name, os_string_view value) {
    if (!valid_name(name) || value.find(L'\0') != os_string_view::npos) {
        throw os_error(describe_change(name, &value), ERROR_INVALID_PARAMETER);
    }
    const os_string key(name);
    const os_string text(value);
    std::lock_guard lock(env_mutex());
    if (!::SetEnvironmentVariableW(key.c_str(), text.c_str())) {
        throw_last_os_error(describe_change(name, &value));
    }
}

void remove(os_string_view name) {
    if (!valid_name(name)) {
        throw os_error(describe_change(name, nullptr), ERROR_INVALID_PARAMETER);
    }
    const os_string key(name);
    std::lock_guard lock(env_mutex());
    // Windows reports removing an unset variable as a failure; that one code is let through, since
    // the variable is gone either way.
    if (!::SetEnvironmentVariableW(key.c_str(), nullptr) &&
        ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
        throw_last_os_error(describe_change(name, nullptr));
    }
}

std::vector<os_string> snapshot() {
    std::vector<os_string> entries;
    std::lock_guard lock(env_mutex());
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) {
        return entries;
    }
    // Each entry ends with a NUL and an empty one ends the block. With "A=1" first, the step is 3
    // + 1, which lands on the next entry. The step reads `text.size()`, so it has to come before
    // the move.
    for (const wchar_t* entry = block; *entry != L'\0';) {
        os_string text(entry);
        entry += text.size() + 1;
        entries.push_back(std::move(text));
    }
    ::FreeEnvironmentStringsW(block);
    return entries;
}

bool names_equal(os_string_view a, os_string_view b) noexcept {
    // Compares by code unit with case ignored, whatever the user's locale, so "Path" equals
    // "PATH". The lengths are passed because views need not end with a NUL.
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

os_string_view entry_name(os_string_view entry) noexcept {
    // The hidden per-drive entries ("=C:=C:\dir") begin with "=": the name ends at the next one.
    return entry.substr(0, entry.find(L'=', 1));
}

}  // namespace testkit::env
