#pragma once

#include <filesystem>

#include "testkit/os/process.hpp"

namespace auto_pick {

// The hook command for one temporary home: the built `tolv` (behind the runner prefix, if one is
// set) with the argument "plugin-session-start", QOR_HOME, HOME and USERPROFILE set to `home`,
// and the tool's hand-off and guard variables removed. The scenario adds its own variables and
// the payload.
//
// Fails the test with "tolv binary must be built: ..." when the built executable is not there.
testkit::command tolv_cmd(const std::filesystem::path& home);

// Runs a hook command to completion and releases it. Fails the test with "failed to run tolv
// plugin-session-start: ..." when it cannot be run.
testkit::captured_output run_hook(testkit::command cmd);

}  // namespace auto_pick
