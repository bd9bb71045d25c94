/*
 * Turns raw error codes and standard library codes into `os_error` objects with one common
 * wording. Each constructor finds a kind and a system text for its code, and `render` joins them
 * with the context into what `what()` returns. Codes in the system category take the platform's
 * own mapping; those of other categories go through their portable condition. `kind_of_condition`
 * is the table behind that second path.
 */
#include "testkit/os/error.hpp"

#include <utility>

namespace testkit {

// There is no `default`, so that a compiler can warn when a new kind has no phrase here. The
// return after the switch serves `other` and keeps a value outside the enumeration defined.
std::string_view describe(error_kind kind) {
    switch (kind) {
        case error_kind::not_found:
            return "not found";
        case error_kind::permission_denied:
            return "permission denied";
        case error_kind::already_exists:
            return "already exists";
        case error_kind::invalid_input:
            return "invalid input";
        case error_kind::is_a_directory:
            return "is a directory";
        case error_kind::not_a_directory:
            return "not a directory";
        case error_kind::executable_format:
            return "executable format error";
        case error_kind::broken_pipe:
            return "broken pipe";
        case error_kind::interrupted:
            return "interrupted";
        case error_kind::out_of_memory:
            return "out of memory";
        case error_kind::resource_busy:
            return "resource busy";
        case error_kind::other:
            break;
    }
    return "other error";
}

namespace {

std::string render(const std::string& context, error_kind kind, const std::string& message,
                   int code) {
    return context + ": " + std::string(describe(kind)) + ": " + message + " (os error " +
           std::to_string(code) + ')';
}

}  // namespace

error_kind kind_of_condition(const std::error_condition& condition) noexcept {
    // A number has a meaning only within its category: the same value elsewhere may stand for
    // something unrelated, so it must not reach the switch.
    if (condition.category() != std::generic_category()) {
        return error_kind::other;
    }
    switch (static_cast<std::errc>(condition.value())) {
        case std::errc::no_such_file_or_directory:
            return error_kind::not_found;
        case std::errc::permission_denied:
        case std::errc::operation_not_permitted:
            return error_kind::permission_denied;
        case std::errc::file_exists:
            return error_kind::already_exists;
        case std::errc::invalid_argument:
            return error_kind::invalid_input;
        case std::errc::is_a_directory:
            return error_kind::is_a_directory;
        case std::errc::not_a_directory:
            return error_kind::not_a_directory;
        case std::errc::executable_format_error:
            return error_kind::executable_format;
        case std::errc::broken_pipe:
            return error_kind::broken_pipe;
        case std::errc::interrupted:
            return error_kind::interrupted;
        case std::errc::not_enough_memory:
            return error_kind::out_of_memory;
        case std::errc::device_or_resource_busy:
        case std::errc::resource_unavailable_try_again:
        case std::errc::text_file_busy:
            return error_kind::resource_busy;
        default:
            return error_kind::other;
    }
}

// The base class is initialised before the members, so `render` reads `context` before it is moved
// into `context_`.
os_error::os_error(std::string context, int code)
    : error(render(context, kind_of_os_code(code), system_message(code), code)),
      context_(std::move(context)),
      code_(code),
      kind_(kind_of_os_code(code)) {}

// Only the chosen branch of the conditional runs, so `context` is moved once. A system-category
// value is the platform's raw code and can go to the `int` constructor; any other keeps its own
// category's message, because `system_message` would look its number up in the wrong table.
os_error::os_error(std::string context, std::error_code code)
    : os_error(code.category() == std::system_category()
                   ? os_error(std::move(context), code.value())
                   : os_error(std::move(context), code,
                              kind_of_condition(code.default_error_condition()))) {}

os_error::os_error(std::string context, std::error_code code, error_kind kind)
    : error(render(context, kind, code.message(), code.value())),
      context_(std::move(context)),
      code_(code.value()),
      kind_(kind) {}

void throw_last_os_error(std::string context) {
    // Read before the error is built, since the allocations and system calls made for that may
    // overwrite the thread's last code.
    const int code = last_os_error_code();
    throw os_error(std::move(context), code);
}

std::string quote(std::string_view text) {
    std::string out;
    // Room for the two outer quotes; each escape adds one more character. `C:\a`, 4 characters,
    // becomes `"C:\\a"`, 7 characters.
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace testkit
