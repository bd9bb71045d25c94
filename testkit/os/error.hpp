#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace testkit {

// The base of every error that this layer reports. `what()` is a complete, human-readable
// rendering: what was being done, and why it failed.
class error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The broad class of an operating-system error, so that messages say what went wrong in words
// that do not depend on the platform's numbering.
enum class error_kind {
    not_found,
    permission_denied,
    already_exists,
    invalid_input,
    is_a_directory,
    not_a_directory,
    executable_format,
    broken_pipe,
    interrupted,
    out_of_memory,
    resource_busy,
    other,
};

std::string_view describe(error_kind kind);

// An error that the operating system reported, with its raw code (`errno` or `GetLastError()`),
// the system's own text for it, and a short lower-case phrase of what was being done.
//
// `what()` reads, for instance:
//   cannot start "/x/tolv": permission denied: Permission denied (os error 13)
class os_error : public error {
  public:
    // `code` is the platform's own: `errno` on POSIX, `GetLastError()` on Windows.
    os_error(std::string context, int code);
    // A code from the standard library (`std::filesystem`, `std::thread`), in its own category.
    os_error(std::string context, std::error_code code);

    int code() const noexcept { return code_; }
    error_kind kind() const noexcept { return kind_; }
    const std::string& context() const noexcept { return context_; }

  private:
    os_error(std::string context, std::error_code code, error_kind kind);

    std::string context_;
    int code_;
    error_kind kind_;
};

// The calling thread's last operating-system error code.
int last_os_error_code() noexcept;

// Throws an `os_error` for the calling thread's last operating-system error.
[[noreturn]] void throw_last_os_error(std::string context);

// The kind of a portable error condition: the one table of kinds, which the POSIX mapping of
// raw codes goes through as well, so that an errno and its condition always agree.
error_kind kind_of_condition(const std::error_condition& condition) noexcept;

// Platform mapping of raw codes.
error_kind kind_of_os_code(int code) noexcept;
std::string system_message(int code);

// Quotes a path or other text for a message, with `"` and `\` escaped, so that where it begins
// and ends is never in doubt.
std::string quote(std::string_view text);

}  // namespace testkit
