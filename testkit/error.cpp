/*
 * Turns operating system error codes into exceptions whose text is complete from the start: the
 * failed step, the kind of error, the system's message and the number.
 */
#include "testkit/error.hpp"

#include <utility>

namespace testkit {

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

// Code 2 with the context "cannot open x" gives "cannot open x: ", then the kind, the system's
// message and " (os error 2)".
std::string render(const std::string& context, int code) {
    std::string text = context;
    text += ": ";
    text += describe(kind_of_os_code(code));
    text += ": ";
    text += system_message(code);
    text += " (os error ";
    text += std::to_string(code);
    text += ')';
    return text;
}

}  // namespace

// The base class is initialised before the members, so render still sees the full context; only
// afterwards is it moved into context_.
os_error::os_error(std::string context, int code)
    : error(render(context, code)),
      context_(std::move(context)),
      code_(code),
      kind_(kind_of_os_code(code)) {}

void throw_last_os_error(std::string context) {
    // Read first, because building the exception allocates and looks up text, which could replace
    // the code.
    const int code = last_os_error_code();
    throw os_error(std::move(context), code);
}

// Escapes only quotes and backslashes: a"b becomes "a\"b", while a line break passes through
// unchanged.
std::string quote(std::string_view text) {
    std::string out;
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
