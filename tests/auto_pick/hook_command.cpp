#include "tests/auto_pick/hook_command.hpp"

#include <string_view>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/locate.hpp"
#include "testkit/harness/output_note.hpp"
#include "tests/auto_pick/constants.hpp"

namespace auto_pick {

namespace {

std::string word(std::string_view text) {
    if (text.empty() || text.find_first_of(" \t\"\\") != std::string_view::npos) {
        return testkit::quote(text);
    }
    return std::string(text);
}

}  // namespace

testkit::command tolv_cmd(const std::filesystem::path& home) {
    testkit::command cmd = testkit::expect_ok(
        "tolv binary must be built", [] { return testkit::built_executable_command(TOLV_TARGET); });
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
    try {
        return cmd.run();
    } catch (const testkit::error& e) {
        // Which tolv could not be run matters as much as why: a stale TARGET_FILE_tolv and a
        // fallback that found the wrong file look alike otherwise.
        testkit::fail("failed to run tolv plugin-session-start: " + std::string(e.what()) + "\n" +
                      testkit::locate_built_executable(TOLV_TARGET).provenance());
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
