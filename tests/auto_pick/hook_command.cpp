#include "tests/auto_pick/hook_command.hpp"

#include <string_view>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/locate.hpp"
#include "tests/auto_pick/constants.hpp"

namespace auto_pick {

testkit::command tolv_cmd(const std::filesystem::path& home) {
    testkit::command cmd = testkit::expect_ok(
        "tolv binary must be built", [] { return testkit::built_executable_command("tolv"); });
    cmd.arg("plugin-session-start");
    for (const std::string_view name : {"QOR_HOME", "HOME", "USERPROFILE"}) {
        cmd.set_env_native(name, home.native());
    }
    for (const std::string_view name : REMOVED_VARIABLES) {
        cmd.remove_env(name);
    }
    return cmd;
}

testkit::captured_output run_hook(testkit::command cmd) {
    return testkit::expect_ok("failed to run tolv plugin-session-start", [&] { return cmd.run(); });
}

}  // namespace auto_pick
