#include "tests/auto_pick/hook_command.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/locate.hpp"
#include "testkit/harness/output_note.hpp"
#include "testkit/os/isolation.hpp"
#include "tests/auto_pick/constants.hpp"

namespace auto_pick {

namespace {

std::string word(std::string_view text) {
    if (text.empty() || text.find_first_of(" \t\"\\") != std::string_view::npos) {
        return testkit::quote(text);
    }
    return std::string(text);
}

// `text` as one word for a POSIX shell: in single quotes, each single quote written as '\''.
std::string shell_word(std::string_view text) {
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    word += '\'';
    return word;
}

// A variable's name for a shell: as it stands when it is a plain name, else as one word.
std::string shell_name(std::string_view name) {
    const bool plain = !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
    return plain ? std::string(name) : shell_word(name);
}

// The payload as printf's arguments. As it stands, when every byte survives a shell word and a
// paste into a terminal; else as a format in which the other bytes (NUL, which no argument can
// hold; a carriage return, which a terminal turns into a line feed) are octal escapes, and the
// format's own `%` and `\` are escaped.
std::string printf_arguments(std::string_view payload) {
    const auto control = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    };
    if (std::ranges::none_of(payload, control)) {
        return "'%s' " + shell_word(payload);
    }
    std::string format;
    for (const char c : payload) {
        if (c == '%') {
            format += "%%";
        } else if (c == '\\') {
            format += "\\\\";
        } else if (control(c)) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
            format += octal;
        } else {
            format += c;
        }
    }
    return shell_word(format);
}

std::string utf8(const testkit::os_string& text) {
    return testkit::to_utf8_lossy(text);
}

// A native string's bytes as a shell word takes them: as they stand where strings are bytes
// (POSIX), since a shell word carries any byte but NUL and the replay must hand the hook the very
// same path; as UTF-8 where they are UTF-16 (Windows).
template <class Text>
std::string shell_bytes(const Text& text) {
    if constexpr (std::is_same_v<Text, std::string>) {
        return text;
    } else {
        return testkit::to_utf8_lossy(text);
    }
}

// The program as the replay names it. A relative path without a directory part is one from the
// current directory, as the run took it, so it gets "./" in front: as a bare word, `env` would
// search PATH for it, or take it for an option when it starts with "-". A program searched for
// in PATH (a runner) stays as it is.
std::string replay_program(const testkit::command& cmd) {
    std::string program = shell_bytes(cmd.program().native());
    if (!cmd.searches_path() && cmd.program().is_relative() &&
        program.find('/') == std::string::npos) {
        program = "./" + program;
    }
    return program;
}

// Payloads larger than this are described by their size alone.
constexpr std::size_t shown_payload_limit = 4096;

// How the hook ended, when that is not a clean exit. A runner (TARGET_RUNNER_...) is the one
// searched for in PATH; its status is what it made of the hook's.
std::string ending_remark(const testkit::command& cmd, const testkit::exit_status& status) {
    std::string ending = status.to_string();  // "exit status: 1", "signal: 11 (SIGSEGV)"
    if (const std::size_t colon = ending.find(": "); colon != std::string::npos) {
        ending.erase(colon, 1);
    }
    return (cmd.searches_path() ? "hook's runner ended with " : "hook ended with ") + ending;
}

}  // namespace

std::string replay_context(const testkit::command& cmd) {
    // `command` keeps one edit per name, the last one made, as the child's environment has it.
    std::string set = "variables set:";
    std::string removed = "variables removed:";
    std::string env_words;
    for (const testkit::env_edit& edit : cmd.env_edits()) {
        if (edit.value) {
            set += ' ' + utf8(edit.name) + '=' + word(utf8(*edit.value));
        } else {
            removed += ' ' + utf8(edit.name);
            env_words += " -u " + shell_name(shell_bytes(edit.name));
        }
    }
    for (const testkit::env_edit& edit : cmd.env_edits()) {
        if (edit.value) {
            env_words += ' ' + shell_word(shell_bytes(edit.name) + '=' + shell_bytes(*edit.value));
        }
    }
    const std::string program_path = replay_program(cmd);
    std::string program = shell_word(program_path);
    for (const testkit::os_string& arg : cmd.args()) {
        program += ' ' + shell_word(shell_bytes(arg));
    }
    // `env` would take a program path with a `=` for one more variable.
    if (program_path.find('=') != std::string::npos) {
        program = "sh -c 'exec \"$0\" \"$@\"' " + program;
    }
    // The replay starts where the run ran: a relative path (the program's, or the one a runner
    // is given) is taken against that directory, and the hook runs in it.
    std::string start;
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) {
        start = "cd " + shell_word(shell_bytes(cwd.native())) + " && ";
    }

    std::string context = set + '\n' + removed + '\n';
    const std::string payload = cmd.payload().value_or("");
    if (payload.size() > shown_payload_limit) {
        context += "payload: " + std::to_string(payload.size()) + " bytes, not shown\n";
        return context;
    }
    context += "payload: " + payload + '\n';
    // The namespaces of --hermetic are made by the run itself, between fork and exec; a shell
    // line cannot make them as they were, so the line says that it runs the hook without them.
    const std::string isolation =
        testkit::children_isolated() ? "  # runs unisolated; the test ran it with --hermetic" : "";
    context += "replay: " + start + "printf " + printf_arguments(payload) + " | env" + env_words +
               ' ' + program + isolation + '\n';
    return context;
}

testkit::command tolv_cmd(const std::filesystem::path& home) {
    testkit::command cmd = testkit::expect_ok(
        "tolv binary must be built", [] { return testkit::built_executable_command(TOLV_TARGET); });
    cmd.arg("plugin-session-start");
    for (const std::string_view name : {"QOR_HOME", "HOME", "USERPROFILE"}) {
        cmd.set_env_native(name, home.native());
    }
    // Where a hermetic hook may still write.
    cmd.writable(home);
    for (const std::string_view name : REMOVED_VARIABLES) {
        cmd.remove_env(name);
    }
    return cmd;
}

testkit::captured_output run_hook(testkit::command cmd) {
    testkit::note_context({replay_context(cmd)});
    try {
        testkit::captured_output output = cmd.run();
        if (!output.status.success()) {
            testkit::note_remark(ending_remark(cmd, output.status));
        }
        return output;
    } catch (const testkit::error& e) {
        // Which tolv could not be run matters as much as why: a stale TARGET_FILE_tolv and a
        // fallback that found the wrong file look alike otherwise.
        // A runner in front of tolv is the one searched for in PATH; when it is what cannot be
        // started, the message must say where it came from too.
        std::string origin = testkit::locate_built_executable(TOLV_TARGET).provenance();
        if (cmd.searches_path()) {
            origin += "\nthe runner " +
                      testkit::quote(testkit::to_utf8_lossy(cmd.program().native())) +
                      " came from " + std::string(testkit::runner_variable());
        }
        testkit::fail("failed to run tolv plugin-session-start: " + std::string(e.what()) + "\n" +
                      origin);
    }
}

std::string command_line(const testkit::command& cmd) {
    std::string line = word(testkit::to_utf8_lossy(cmd.program().native()));
    for (const testkit::os_string& arg : cmd.args()) {
        line += ' ';
        line += word(testkit::to_utf8_lossy(arg));
    }
    return line;
}

void note_hook_run(std::string_view command_line, const testkit::exit_status& status,
                   std::string_view out, std::string_view err) {
    const bool out_needs_feed = !out.empty() && !out.ends_with('\n');
    testkit::note_output({"command: ", command_line, "\n", status.to_string(), "\nstdout:\n", out,
                          out_needs_feed ? "\n" : "", "stderr:\n", err});
}

}  // namespace auto_pick
