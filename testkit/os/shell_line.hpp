#pragma once

#include <string>
#include <string_view>

#include "testkit/os/os_string.hpp"

namespace testkit {

class command;

// Renders text for a POSIX shell, for lines that a person copies into a terminal: the `command:`
// and `replay:` lines of a failure, and every path the harness prints.
//
// A word is written bare when every byte is one that no shell treats specially (letters, digits
// and `_-./:=+,@%`, not starting with `=` or `-`), and otherwise in single quotes, with each
// single quote written as '\''. Bytes are kept as they are, also when they are not UTF-8, since
// the replay must hand the hook the very same path. Control bytes are the exception: a newline or
// an escape printed raw would break the line or drive the terminal, so each is written as an
// ANSI-C quoted `$'\ooo'`, which bash, zsh, ksh and POSIX.1-2024 shells read (dash 0.5.12 does
// not).
std::string shell_word(std::string_view bytes);

// `bytes` as the arguments of printf(1) that print them exactly: `'%s' WORD` when every byte
// survives a shell word and a paste into a terminal; else one format in which the other bytes
// (NUL, which no argument can hold; a carriage return, which a terminal turns into a line feed;
// the other control bytes) are octal escapes, and the format's own `%` and `\` are escaped.
std::string printf_words(std::string_view bytes);

// `shell_word` of native text.
inline std::string shell_word_native(os_string_view native) {
    return shell_word(native_bytes(native));
}

// The program of `cmd` as bytes for a shell line, with "./" in front where `shell_line` puts it.
std::string shell_program(const command& cmd);

// The program and arguments of `cmd` as one shell command line. A relative program path that the
// command takes from the current directory gets "./" in front when it has no directory part or
// starts with "-", since a shell (or `env`) would search PATH for a bare name and take a leading
// "-" for an option; a program searched for in PATH (a runner) stays as it is.
std::string shell_line(const command& cmd);

}  // namespace testkit
