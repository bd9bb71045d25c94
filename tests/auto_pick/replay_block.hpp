#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "testkit/os/process.hpp"

// The block that follows a failure's message and says what made the hook's run, so that it can
// be run again by hand: the home, what was seeded there, the variables set and removed, the
// payload and the replay line. Its wording is all here; the lines go to the test's context
// (testkit::note_context), which the report shows under a failure and with --show-output, and
// every path and word is quoted by testkit/os/shell_line.hpp. The harness adds "kept the home
// ..." when a failing test's home is kept.
namespace auto_pick {

// "home: PATH", as a replay names it (under Bazel, from the workspace).
void note_home(const std::filesystem::path& home);

// "seeded: ..." for the live registry entry `tolvery/<tolv_id>` that a test wrote, naming the
// test process whose pid the entry holds.
void note_seeded(std::string_view tolv_id, std::uint64_t pid);

// What makes a run of `cmd`, for a replay by hand: the variables it sets and removes, its payload,
// and one POSIX shell command that runs it again the same way (a payload of over 4 KiB is only
// counted, and then there is no command).
std::string replay_context(const testkit::command& cmd);

// For a hook that crashed: the replay line under a debugger, which stops at the crash and prints
// the backtrace ("debug: ... gdb -q -batch -ex run -ex bt --args ..."); nothing for a payload that
// the replay does not show.
std::string debug_context(const testkit::command& cmd);

// Notes `replay_context(cmd)` for the running test.
void note_replay(const testkit::command& cmd);

}  // namespace auto_pick
