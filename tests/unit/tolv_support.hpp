#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "testkit/harness/locate.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/auto_pick/constants.hpp"
#include "tests/auto_pick/live_registry.hpp"

// What the tests of the tolv executable share: running it on a home, and a table row of a
// registry entry whose info.json breaks a rule.
namespace unit {

// A command that runs `tolv` (the built one unless given) with QOR_HOME at `home` and without
// the hand-off variable that would silence it.
inline testkit::command tolv_command(const std::filesystem::path& home,
                                     std::filesystem::path tolv = {}) {
    testkit::command cmd(tolv.empty() ? testkit::built_executable_candidate("tolv")
                                      : std::move(tolv));
    cmd.set_env_native("QOR_HOME", home.native()).remove_env("TOLV_HANDOFF_CHILD");
    return cmd;
}

// One registry entry whose info.json is replaced by something that must not be read.
struct registry_fault {
    const char* label;
    // The entry's directory name, verbatim.
    std::string entry;
    // Puts the thing in place of `info_json`, which does not exist then. Gives false when this
    // system cannot stage it; the row is then reported as skipped.
    std::function<bool(const std::filesystem::path& info_json)> plant;
    // How the warning names the entry: quoted, with control characters escaped.
    std::string quoted_entry;
    // The warning after the entry's name.
    std::string problem;
};

// Runs `cmd` (a start-up on a home that has a live entry "good" and the faulty one) and checks
// that the good entry is listed, the faulty one is not, and exactly one warning names it.
inline void expect_entry_skipped(const registry_fault& fault, testkit::command cmd) {
    cmd.stdin_bytes(std::string(auto_pick::STARTUP_PAYLOAD));
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.status.code(), 0U) << fault.label << ": " << output.status.to_string();
    EXPECT_NE(output.out.view().find("\\n- good (session s1)"), std::string::npos)
        << fault.label << ": " << output.out;
    EXPECT_EQ(output.out.view().find("session s2"), std::string::npos)
        << fault.label << ": " << output.out;
    EXPECT_EQ(output.err,
              "tolv: warning: registry entry " + fault.quoted_entry + ": " + fault.problem + "\n")
        << fault.label;
}

// Stages `fault` in a new home, beside a live entry "good", and runs `tolv plugin-session-start`
// on it, through `make_command` when given. Gives false when the row was skipped.
inline bool run_registry_fault(
    const registry_fault& fault,
    const std::function<testkit::command(const std::filesystem::path& home)>& make_command = {}) {
    const testkit::temp_dir home = testkit::temp_dir::create();
    auto_pick::seed_live_tolv(home.path(), "good", "s1");
    // The faulty entry by hand: its name need not be UTF-8, which a record must be.
    const std::filesystem::path entry = home.path() / "tolvery" / fault.entry;
    std::filesystem::create_directories(entry);
    std::ofstream(entry / "ready").close();
    if (!fault.plant(entry / "info.json")) {
        return false;
    }
    if (make_command) {
        expect_entry_skipped(fault, make_command(home.path()));
    } else {
        testkit::command cmd = tolv_command(home.path());
        cmd.arg("plugin-session-start");
        expect_entry_skipped(fault, std::move(cmd));
    }
    return true;
}

}  // namespace unit
