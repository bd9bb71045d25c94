#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "testkit/os/process.hpp"

namespace auto_pick {

// The hook command for one temporary home: the built `tolv` (behind the runner prefix, if one is
// set) with the argument "plugin-session-start", QOR_HOME, HOME and USERPROFILE set to `home`,
// and the tool's hand-off and guard variables removed. The scenario adds its own variables and
// the payload.
//
// Fails the test with "tolv binary must be built: ..." when the built executable is not there,
// saying where its path came from.
testkit::command tolv_cmd(const std::filesystem::path& home);

// Runs a hook command to completion and releases it. Fails the test with "failed to run tolv
// plugin-session-start: ..." when it cannot be run, saying where tolv's path came from. Notes the
// command's `replay_context` first, and, when the hook did not exit cleanly, a remark that says
// how it ended, since a rejection test passes on what the hook printed alone.
testkit::captured_output run_hook(testkit::command cmd);

// What makes a run of `cmd`, for a replay by hand: the variables it sets and removes, its payload,
// and one POSIX shell command that runs it again the same way (a payload of over 4 KiB is only
// counted, and then there is no command).
std::string replay_context(const testkit::command& cmd);

// The command line of `cmd` as one POSIX shell line, quoted as the replay is (see
// testkit/os/shell_line.hpp).
std::string command_line(const testkit::command& cmd);

// Notes one finished run of the hook for --show-output (see testkit/harness/test_notes.hpp):
// its command line, how it ended, and both streams as decoded for the checks.
void note_hook_run(std::string_view command_line, const testkit::exit_status& status,
                   std::string_view out, std::string_view err);

}  // namespace auto_pick
