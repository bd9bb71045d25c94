#include "tests/auto_pick/hook_command.hpp"

#include <string_view>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/locate.hpp"

namespace auto_pick {

namespace {

// The variables of the tool family that would turn a fresh session into a hand-off child or a
// guarded re-entry; the test process may have inherited any of them.
constexpr std::string_view removed_variables[] = {
    "TOLV_HANDOFF_CHILD", "QOR_TRAMPOLINE_GUARD",  "TOLV_ECHO_COMMUNE",
    "TOLV_SKIP_RESUME",   "ZORIRI_CODE_TEAM_NAME",
};

}  // namespace

testkit::command tolv_cmd(const std::filesystem::path& home) {
    testkit::command cmd = testkit::expect_ok(
        "tolv binary must be built", [] { return testkit::built_executable_command("tolv"); });
    cmd.arg("plugin-session-start");
    for (const std::string_view name : {"QOR_HOME", "HOME", "USERPROFILE"}) {
        cmd.set_env_native(name, home.native());
    }
    for (const std::string_view name : removed_variables) {
        cmd.remove_env(name);
    }
    return cmd;
}

testkit::captured_output run_hook(testkit::command cmd) {
    return testkit::expect_ok("failed to run tolv plugin-session-start", [&] { return cmd.run(); });
}

}  // namespace auto_pick
