#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "testkit/os/os_string.hpp"

// The environment of the own process.
//
// Every read and change made through these functions is serialised by one internal mutex, and
// `snapshot` is taken under it too, so a child's environment never sees a half-made change.
// Code that changes the environment behind this module's back (plain `setenv`) is not covered.
namespace testkit::env {

// The value of `name`, exactly as the system holds it, or nothing when it is unset.
std::optional<os_string> get(os_string_view name);

// Sets `name` to `value`. Throws `os_error` naming the variable and the value when the system
// refuses, or when the name is empty or holds `=` or NUL, or the value holds NUL.
void set(os_string_view name, os_string_view value);

// Removes `name`. Removing an unset variable is no error.
void remove(os_string_view name);

// Every variable as a `NAME=VALUE` entry, in the order in which the system lists them.
std::vector<os_string> snapshot();

// Whether two variable names denote the same variable: exactly equal on POSIX, equal without
// regard to letter case on Windows.
bool names_equal(os_string_view a, os_string_view b) noexcept;

// The name part of a `NAME=VALUE` entry.
os_string_view entry_name(os_string_view entry) noexcept;

}  // namespace testkit::env
