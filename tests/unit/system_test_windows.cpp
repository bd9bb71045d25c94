// What is particular to Windows: names without regard to case, the quoting of command lines,
// 32-bit exit codes, and handle inheritance.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testkit/harness/locate.hpp"
#include "testkit/os/env.hpp"
#include "testkit/os/process.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"
#include "tests/support/hook_fixture.hpp"

namespace {

using support::fixture;
using support::lines_of;
using support::os;
using support::scoped_env;

TEST(WindowsEnvironment, EditsReplaceAndRemoveEveryInheritedSpelling) {
    const scoped_env lower("tolv_handoff_child", "inherited");
    const scoped_env mixed("Launcher_Test_Mixed", "inherited");
    testkit::command cmd = fixture("print-env=TOLV_HANDOFF_CHILD;print-env=LAUNCHER_TEST_MIXED");
    // Both edits use upper case, while the inherited names are lower and mixed case, so an exact
    // comparison would miss them.
    cmd.remove_env("TOLV_HANDOFF_CHILD").set_env("LAUNCHER_TEST_MIXED", "edited");
    EXPECT_EQ(cmd.run().out, "TOLV_HANDOFF_CHILD unset\nLAUNCHER_TEST_MIXED=edited\n");

    // The child's block holds one spelling of the name, with the edited value.
    const std::vector<testkit::os_string> block = cmd.child_environment(testkit::env::snapshot());
    int spellings = 0;
    for (const testkit::os_string& entry : block) {
        // Comparing without regard to case counts a leftover Launcher_Test_Mixed too: an edit
        // added beside it would give 2.
        spellings +=
            testkit::env::names_equal(testkit::env::entry_name(entry), os("launcher_test_mixed"))
                ? 1
                : 0;
    }
    EXPECT_EQ(spellings, 1);
}

TEST(WindowsEnvironment, PathAndItsOtherSpellingAreOneVariable) {
    EXPECT_TRUE(testkit::env::names_equal(os("Path"), os("PATH")));
    EXPECT_FALSE(testkit::env::names_equal(os("PATH"), os("PATHS")));
    const std::optional<testkit::os_string> path = testkit::env::get(os("PATH"));
    // Two empty optionals compare equal, so without this stop the next check would pass on a
    // missing variable.
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(testkit::env::get(os("Path")), path);
}

TEST(WindowsEnvironment, HiddenDriveEntriesKeepTheirName) {
    // The leading equals sign belongs to the name, so the search for the separator has to start
    // after it.
    EXPECT_EQ(testkit::env::entry_name(os("=C:=C:\\dir")), os("=C:"));
    EXPECT_EQ(testkit::env::entry_name(os("NAME=a=b")), os("NAME"));
}

TEST(WindowsCommandLine, ArgumentsRoundTripThroughTheQuoting) {
    // The empty argument vanishes unless it is quoted, and backslashes count as escapes only
    // before a quote: the two in front of the inner quote must become five.
    const std::vector<std::string> args = {
        "plain",   "with space",      "",          "quote\"inside",       "trailing\\",
        "two\\\\", "back\\\\\"quote", "tab\there", "\\\\server\\share\\", "ends space ",
    };
    testkit::command cmd = fixture("print-args");
    std::vector<std::string> expected;
    for (const std::string& arg : args) {
        cmd.arg(arg);
        // The prefix keeps an empty argument visible, as a line "arg=".
        expected.push_back("arg=" + arg);
    }
    EXPECT_EQ(lines_of(cmd.run().out), expected);
}

TEST(WindowsCommandLine, RunnerWordsRoundTripToo) {
    const std::string fixture_path = support::fixture_path().string();
    // The first word is the program to run. The two spaces after quote"d enclose an empty word,
    // which must survive as an argument of its own.
    const scoped_env runner(testkit::runner_variable(),
                            fixture_path + " quote\"d  trailing\\ back\\\\\"");
    // The fixture is both runner and target, so its own path comes back as an argument, after the
    // runner's words and before those added below.
    testkit::command cmd = testkit::built_executable_command("hook_fixture");
    cmd.arg("plugin-session-start").set_env("HOOK_FIXTURE", "print-args");
    EXPECT_EQ(lines_of(cmd.run().out),
              (std::vector<std::string>{"arg=quote\"d", "arg=", "arg=trailing\\", "arg=back\\\\\"",
                                        "arg=" + fixture_path, "arg=plugin-session-start"}));
}

TEST(WindowsExitCodes, AreUnsignedAndShownInHexWhenTheHighBitIsSet) {
    const testkit::exit_status crashed = fixture("exit=3221225477").run().status;
    // The code is above 2147483647, so a signed 32-bit reading would give -1073741819.
    EXPECT_EQ(crashed.code(), 0xC0000005U);
    EXPECT_FALSE(crashed.success());
    EXPECT_EQ(crashed.to_string(), "exit status: 3221225477 (0xc0000005)");
    // A status cut to eight bits would read 3 here.
    EXPECT_EQ(fixture("exit=259").run().status.code(), 259U);
}

TEST(WindowsRunner, IsNamedAfterTheTargetPlatform) {
    EXPECT_EQ(testkit::runner_variable(), "TARGET_RUNNER_WINDOWS_X86_64");
}

// A child that inherited the input pipe of another run would keep that run's child waiting for
// the end of its input for ever; only each child's own three handles may be inherited.
TEST(WindowsHandles, OverlappingRunsInheritNoneOfEachOthersPipes) {
    // Each thread appends only to its own element, so no lock is needed. The array is declared
    // outside the block to outlive the threads.
    std::vector<std::string> outputs[4];
    {
        // Leaving the block joins the threads, so the checks below read finished results.
        std::vector<std::jthread> threads;
        for (std::vector<std::string>& seen : outputs) {
            threads.emplace_back([&seen] {
                for (int i = 0; i < 10; ++i) {
                    testkit::command cmd = fixture("echo-stdin");
                    cmd.stdin_bytes("payload " + std::to_string(i));
                    seen.push_back(cmd.run().out.str());
                }
            });
        }
    }
    for (const std::vector<std::string>& seen : outputs) {
        // A wrong count ends the test before the contents are compared.
        ASSERT_EQ(seen.size(), 10U);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // Runs within one thread follow each other, so result i must carry payload i; another
            // number would mean mixed-up input.
            EXPECT_EQ(seen[i], "payload " + std::to_string(i));
        }
    }
}

}  // namespace
