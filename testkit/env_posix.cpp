/*
 * Reads, changes and lists the environment of the own process on POSIX, with one mutex around each
 * access to the C library's table. Names and values are copied out while the lock is held, so no
 * caller keeps a pointer into that table. The lock orders only callers of these functions; a
 * direct setenv elsewhere does not wait for it.
 */
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "testkit/env.hpp"
#include "testkit/error.hpp"

extern char** environ;

namespace testkit::env {

namespace {

std::mutex& env_mutex() {
    static std::mutex mutex;
    return mutex;
}

// An '=' would end the name early in a NAME=value entry, and a NUL would cut it short at c_str().
bool valid_name(os_string_view name) {
    return !name.empty() && name.find('=') == os_string_view::npos &&
           name.find('\0') == os_string_view::npos;
}

std::string describe_change(os_string_view name, const os_string_view* value) {
    std::string text = value == nullptr ? "cannot remove environment variable "
                                        : "cannot set environment variable ";
    text += to_utf8_lossy(name);
    if (value != nullptr) {
        text += " to ";
        text += quote(to_utf8_lossy(*value));
    }
    return text;
}

}  // namespace

std::optional<os_string> get(os_string_view name) {
    if (!valid_name(name)) {
        return std::nullopt;
    }
    const os_string key(name);
    std::lock_guard lock(env_mutex());
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied before the lock is released, since a later setenv may invalidate getenv's pointer.
    return os_string(value);
}

void set(os_string_view name, os_string_view value) {
    // A NUL inside the value would silently store only the part before it.
    if (!valid_name(name) || value.find('\0') != os_string_view::npos) {
        throw os_error(describe_change(name, &value), EINVAL);
    }
    const os_string key(name);
    const os_string text(value);
    std::lock_guard lock(env_mutex());
    if (::setenv(key.c_str(), text.c_str(), 1) != 0) {
        throw_last_os_error(describe_change(name, &value));
    }
}

void remove(os_string_view name) {
    if (!valid_name(name)) {
        throw os_error(describe_change(name, nullptr), EINVAL);
    }
    const os_string key(name);
    std::lock_guard lock(env_mutex());
    if (::unsetenv(key.c_str()) != 0) {
        throw_last_os_error(describe_change(name, nullptr));
    }
}

std::vector<os_string> snapshot() {
    std::vector<os_string> entries;
    std::lock_guard lock(env_mutex());
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

bool names_equal(os_string_view a, os_string_view b) noexcept {
    return a == b;
}

os_string_view entry_name(os_string_view entry) noexcept {
    // Without an '=', find gives npos and the whole entry is the name; "A=b=c" gives "A".
    return entry.substr(0, entry.find('='));
}

}  // namespace testkit::env
