/*
 * Gives both platforms' environment functions one lock, one test of a name and one wording for a
 * refused change.
 */
#include "testkit/os/env.hpp"

#include "testkit/os/env_detail.hpp"
#include "testkit/os/error.hpp"

namespace testkit::env::detail {

std::mutex& env_mutex() {
    // Built on first use, and thread-safely, so code that runs during static initialisation finds
    // it ready too.
    static std::mutex mutex;
    return mutex;
}

bool valid_name(os_string_view name) {
    return !name.empty() && name.find(os_char('=')) == os_string_view::npos &&
           name.find(os_char('\0')) == os_string_view::npos;
}

// A null `value` means removal; a pointer to an empty view still means setting, and reads `to ""`.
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

}  // namespace testkit::env::detail
