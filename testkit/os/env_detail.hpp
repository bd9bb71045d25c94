#pragma once

// What both platforms' halves of the environment module share.

#include <mutex>
#include <string>

#include "testkit/os/os_string.hpp"

namespace testkit::env::detail {

// The one lock behind every read, change and snapshot made through `testkit::env`.
std::mutex& env_mutex();

// A name the system can hold: not empty, and without "=" or NUL. (The hidden per-drive entries
// of Windows, "=C:", are not ours to set.)
bool valid_name(os_string_view name);

// "cannot set environment variable NAME to "VALUE"", or "cannot remove ..." without a value.
std::string describe_change(os_string_view name, const os_string_view* value);

}  // namespace testkit::env::detail
