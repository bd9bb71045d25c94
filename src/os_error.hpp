#pragma once

#include <string>
#include <string_view>
#include <system_error>

// Error texts for warnings and messages: what was being done, the system's own words for what
// went wrong, and the raw code, e.g. "cannot open info.json: Permission denied (os error 13)".
namespace tolv {

// The calling thread's last operating-system error: `errno` on POSIX, `GetLastError()` on
// Windows.
int last_os_error() noexcept;

// `doing` followed by the system's text for `code`, a raw code of the kind `last_os_error`
// gives.
std::string os_error_text(std::string_view doing, int code);

// The same for a code of the C run time (`errno` everywhere, also on Windows).
std::string errno_text(std::string_view doing, int code);

// The same for a code from the standard library, in its own category.
std::string error_code_text(std::string_view doing, const std::error_code& code);

}  // namespace tolv
