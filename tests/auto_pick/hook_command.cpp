#include "tests/auto_pick/hook_command.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/locate.hpp"
#include "testkit/harness/replay_site.hpp"
#include "testkit/harness/running_test.hpp"
#include "testkit/os/isolation.hpp"
#include "testkit/os/shell_line.hpp"
#include "tests/auto_pick/constants.hpp"
#include "tests/auto_pick/replay_block.hpp"

namespace auto_pick {

namespace {

// "1 process" or "3 processes".
std::string processes(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " process" : " processes");
}

// "4242 (sleep 600)", or "4242" alone when its command line could not be read.
std::string named(const testkit::process_description& process) {
    return process.command_line.empty() ? process.id
                                        : process.id + " (" + process.command_line + ')';
}

// A duration in seconds as a person writes it: "5 s", "0.3 s".
std::string seconds(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

// Notes what the hook left running, which the run ended once its output had ended: the count on
// its report line, and each by id and command line for --show-output and the JUnit report. When
// the run could not list or end all of it, that goes on the report line too, after the count if
// there is one: the count is then not the whole of it, and none is not nothing left.
void note_what_it_left(const testkit::ended_processes& left) {
    if (left.count != 0) {
        testkit::note_remark("left " + processes(left.count) + " running; ended");
        std::string names;
        for (const testkit::process_description& process : left.named) {
            names += "  " + named(process) + '\n';
        }
        if (left.count > left.named.size()) {
            names += "  and " + processes(left.count - left.named.size()) + " more\n";
        }
        testkit::note_left_running(left.count, names);
        testkit::note_output({"left running, then ended:\n", names});
    }
    if (left.failure) {
        const std::string failure = left.failure->describe();
        testkit::note_remark(failure);
        testkit::note_leftover_failure(failure);
        testkit::note_output({failure, "\n"});
    }
}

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
    note_replay(cmd);
    try {
        testkit::captured_output output = cmd.run();
        if (!output.status.success()) {
            testkit::note_remark(ending_remark(cmd, output.status));
        }
        if (output.status.crashed()) {
            testkit::note_crash();
            testkit::note_context({debug_context(cmd)});
        }
        note_what_it_left(output.left);
        if (output.came_late()) {
            testkit::note_late_output(output.out_at_exit, output.err_at_exit);
        }
        return output;
    } catch (const testkit::error& e) {
        // Which tolv could not be run matters as much as why: a stale TARGET_FILE_tolv and a
        // fallback that found the wrong file look alike otherwise.
        // A runner in front of tolv is the one searched for in PATH; when it is what cannot be
        // started, the message must say where it came from too.
        std::string origin = testkit::locate_built_executable(TOLV_TARGET).provenance();
        if (cmd.searches_path()) {
            origin += "\nthe runner " + testkit::shell_word_native(cmd.program().native()) +
                      " came from " + std::string(testkit::runner_variable());
        }
        testkit::fail("failed to run tolv plugin-session-start: " + std::string(e.what()) + "\n" +
                      origin);
    }
}

std::string held_output_rule(const testkit::held_streams& held) {
    const std::string streams = held.out && held.err ? "stdout and stderr were"
                                : held.out           ? "stdout was"
                                                     : "stderr was";
    std::string holders;
    if (held.holders.empty()) {
        holders = "a process that this run cannot see";
    } else {
        // As many as the report names of what a hook left running: a storm may hold thousands.
        const std::size_t shown =
            std::min(held.holders.size(), testkit::ended_processes::named_limit);
        holders = held.holders.size() == 1 ? "process " : "processes ";
        for (std::size_t i = 0; i < shown; ++i) {
            holders += (i == 0 ? "" : ", ") + named(held.holders[i]);
        }
        if (held.holders.size() > shown) {
            holders += " and " + std::to_string(held.holders.size() - shown) + " more";
        }
    }
    // What held them and could not be ended is said too; the run went on without it.
    const std::string unended = held.out_of_reach.empty() ? "" : " (" + held.out_of_reach + ")";
    return "tolv plugin-session-start exited, but its " + streams + " still held open " +
           seconds(held.after) + " later by " + holders + unended +
           "; an agent host reading the hook's output would wait for it";
}

std::string crash_rule(const testkit::exit_status& status) {
    return "tolv plugin-session-start crashed: status=" + status.to_string() + " stderr=";
}

std::string exit_marker(const testkit::ended_processes& left) {
    std::string marker =
        "--- tolv plugin-session-start exited here; what follows came from processes it left";
    for (std::size_t i = 0; i < left.named.size(); ++i) {
        marker += (i == 0 ? ": " : ", ") + named(left.named[i]);
    }
    if (left.count > left.named.size() && !left.named.empty()) {
        marker += " and " + processes(left.count - left.named.size()) + " more";
    }
    return marker + " ---\n";
}

testkit::byte_buffer marked_at_exit(testkit::byte_buffer stream, std::size_t at_exit,
                                    const testkit::ended_processes& left) {
    if (at_exit >= stream.size()) {
        return stream;
    }
    const std::string_view text = stream.view();
    const bool at_line_start = at_exit == 0 || text[at_exit - 1] == '\n';
    const std::string marker = (at_line_start ? "" : "\n") + exit_marker(left);
    testkit::byte_buffer marked;
    marked.reserve(text.size() + marker.size());
    marked.append(text.substr(0, at_exit));
    marked.append(marker);
    marked.append(text.substr(at_exit));
    return marked;
}

std::string late_line_note(const testkit::ended_processes& left) {
    std::string marker = exit_marker(left);
    marker.pop_back();
    return "(this line came after tolv plugin-session-start exited) " + marker;
}

void note_hook_run(std::string_view command_line, const testkit::exit_status& status,
                   const testkit::byte_buffer& out, std::size_t out_at_exit,
                   const testkit::byte_buffer& err, std::size_t err_at_exit,
                   const testkit::ended_processes& left) {
    const testkit::byte_buffer shown_out =
        marked_at_exit(testkit::byte_buffer(out.view()), out_at_exit, left);
    const testkit::byte_buffer shown_err =
        marked_at_exit(testkit::byte_buffer(err.view()), err_at_exit, left);
    const bool out_needs_feed = !shown_out.empty() && !shown_out.view().ends_with('\n');
    testkit::note_output({"command: ", command_line, "\n", status.to_string(), "\nstdout:\n",
                          shown_out.view(), out_needs_feed ? "\n" : "", "stderr:\n",
                          shown_err.view()});
}

}  // namespace auto_pick
