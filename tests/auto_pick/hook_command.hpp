#pragma once

#include <cstddef>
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
// command's `replay_context` first; when the hook did not exit cleanly, a remark that says how it
// ended, since a rejection test passes a decline by any exit code; what the hook left running
// that the run then ended; and what kept the run from listing or ending all of that.
testkit::captured_output run_hook(testkit::command cmd);

// The rule that a hook broke by leaving its output open after it exited, as a failure states it:
// which streams, how long after, held by which processes, and why that matters. The caller adds
// what had arrived by then.
std::string held_output_rule(const testkit::held_streams& held);

// The start of the failure of a rejection test whose hook crashed, in the shape of the exit check
// of the clean start-up: "tolv plugin-session-start crashed: status=... stderr=". A hook may
// decline by any exit code, but a crash is no decline.
std::string crash_rule(const testkit::exit_status& status);

// The line that marks, in a quoted stream, where the hook exited: what follows came from
// processes it left running, named where the run ended them.
std::string exit_marker(const testkit::ended_processes& left);

// `stream`, a decoded stream of the hook's, with the exit marker on a line of its own after its
// first `at_exit` bytes, when more came after those; otherwise `stream` itself, untouched, so
// that a message stays exact where nothing came late.
testkit::byte_buffer marked_at_exit(testkit::byte_buffer stream, std::size_t at_exit,
                                    const testkit::ended_processes& left);

// What a failure adds to a quoted line of the hook's standard output that came after it exited.
std::string late_line_note(const testkit::ended_processes& left);

// Notes one finished run of the hook for --show-output (see testkit/harness/notes.hpp):
// its command line, how it ended, and both streams as decoded for the checks.
void note_hook_run(std::string_view command_line, const testkit::exit_status& status,
                   const testkit::byte_buffer& out, std::size_t out_at_exit,
                   const testkit::byte_buffer& err, std::size_t err_at_exit,
                   const testkit::ended_processes& left);

}  // namespace auto_pick
