/*
 * Reads and changes the process's environment through the C library, under the lock shared by the
 * whole module. A name is checked and copied before the lock is taken, because the C calls need a
 * terminating NUL that a view does not promise. A name that cannot exist reads as unset, but
 * setting or removing it throws.
 */
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "testkit/os/env.hpp"
#include "testkit/os/env_detail.hpp"
#include "testkit/os/error.hpp"

extern char** environ;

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
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied while the lock is still held: a later `setenv` or `unsetenv` may invalidate the
    // pointer from `getenv`.
    return os_string(value);
}

void set(os_string_view name, os_string_view value) {
    // A NUL inside the value would make `setenv` silently store only the part before it.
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
    // An entry without `=` is all name: `find` then gives `npos`, which `substr` cuts to the
    // entry's length.
    return entry.substr(0, entry.find('='));
}

}  // namespace testkit::env
