/*
 * Turns a command into one line for a POSIX shell by passing the program, adjusted so that it is
 * not searched for, and then each argument through the same word quoting. The printf form reuses
 * that quoting, but first moves control bytes into escapes that printf itself decodes.
 */
#include "testkit/os/shell_line.hpp"

#include <algorithm>
#include <cstdio>

#include "testkit/os/process.hpp"

namespace testkit {

namespace {

bool plain(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:=+,@%").find(c) != std::string_view::npos;
}

// The cast matters where `char` is signed: bytes from 0x80 up would be negative, compare below
// 0x20 and turn UTF-8 text into escapes.
bool control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

std::string shell_word(std::string_view bytes) {
    // A word starting with `=` is a command search in zsh, and one starting with `-` an option.
    if (!bytes.empty() && bytes.front() != '=' && bytes.front() != '-' &&
        std::ranges::all_of(bytes, plain)) {
        return std::string(bytes);
    }
    std::string word;
    word.reserve(bytes.size() + 2);
    bool quoted = false;  // Whether a single-quoted part is open.
    // Quoted parts and escapes are joined without spaces, so the shell reads them as one word: a,
    // newline, b becomes `'a'$'\012''b'`.
    for (const char c : bytes) {
        if (control(c)) {
            if (quoted) {
                word += '\'';
                quoted = false;
            }
            // Exactly full: seven characters, as in `$'\012'`, and the terminating NUL.
            char octal[8];
            std::snprintf(octal, sizeof octal, "$'\\%03o'", static_cast<unsigned char>(c));
            word += octal;
            continue;
        }
        if (!quoted) {
            word += '\'';
            quoted = true;
        }
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    // Closes an open part. Empty input still needs `''`, or the argument would vanish from the
    // line; after a final control byte nothing is open and nothing is added.
    if (quoted || word.empty()) {
        word += quoted ? "'" : "''";
    }
    return word;
}

std::string shell_program(const command& cmd) {
    std::string program = native_bytes(cmd.program().native());
    // So `run` becomes `./run` and `-d/run` becomes `./-d/run`, while `bin/run` stays as it is.
    if (!cmd.searches_path() && cmd.program().is_relative() &&
        (program.find('/') == std::string::npos || program.starts_with('-'))) {
        program.insert(0, "./");
    }
    return program;
}

std::string shell_line(const command& cmd) {
    std::string line = shell_word(shell_program(cmd));
    for (const os_string& arg : cmd.args()) {
        line += ' ';
        line += shell_word_native(arg);
    }
    return line;
}

std::string printf_words(std::string_view bytes) {
    const auto control = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    };
    if (std::ranges::none_of(bytes, control)) {
        // Here the bytes are an argument, not the format, so `%` and `\` need no escaping.
        return "'%s' " + shell_word(bytes);
    }
    std::string format;
    for (const char c : bytes) {
        if (c == '%') {
            format += "%%";
        } else if (c == '\\') {
            format += "\\\\";
        } else if (control(c)) {
            char octal[8];
            // Always three digits, so that a digit following in the text is not read as part of
            // the escape: newline then 1 gives `\0121`.
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
            format += octal;
        } else {
            format += c;
        }
    }
    return shell_word(format);
}

}  // namespace testkit
