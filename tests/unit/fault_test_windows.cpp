// Faults that need Windows to stage: Ctrl-C pressed at the console of a run, and a process that a
// hook leaves running.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testkit/harness/locate.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/failure_header.hpp"
#include "tests/support/files.hpp"
#include "tests/support/harness_runs.hpp"
#include "tests/support/hook_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace support;

// Whether the process `pid` has ended: it is gone, or its object says so.
bool has_ended(DWORD pid) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return ::GetLastError() == ERROR_INVALID_PARAMETER;
    }
    const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

// Whether the process `pid` was killed by a run (exit code 1, as `kill_tree` ends processes) or
// is gone already. Windows closes a process's handles before it sets its exit code and signals
// its end (Microsoft, "Terminating a Process"), so a run that saw the process's output end may
// return a moment before the process counts as ended: this waits for that end, which comes at
// once to a process that was killed.
bool killed_or_gone(DWORD pid) {
    const HANDLE process =
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return ::GetLastError() == ERROR_INVALID_PARAMETER;
    }
    DWORD code = 0;
    const bool killed = ::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
                        ::GetExitCodeProcess(process, &code) && code == 1;
    ::CloseHandle(process);
    return killed;
}

// The fixture action that has the next grandchild's process id written into `path`.
std::string grandchild_pid_file_action(const fs::path& path) {
    return "grandchild-pid-file=" + script::escape(path.string());
}

// A hook that leaves a grandchild behind, one that holds the hook's standard output open and
// would write "grandchild done" there after 30 seconds, holds up the run only for as long as a
// hook's output may stay open: the grandchild is in the hook's job, which the run then kills, so
// standard output ends there and holds what the hook wrote and nothing more; the run says that
// it was held, and what it ended.
TEST(WindowsFaults, AGrandchildThatAHookLeavesRunningIsKilledWhenTheHookEnds) {
    const scoped_held_output_limit limit(std::chrono::milliseconds(500));
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const fs::path pid_file = tmp.path() / "grandchild-pid";

    const testkit::captured_output output = fixture(script()
                                                        .raw(grandchild_pid_file_action(pid_file))
                                                        .raw("grandchild=30")
                                                        .out("hook done\n")
                                                        .text())
                                                .run();

    EXPECT_TRUE(output.status.success()) << output.status.to_string() << "\n" << output.err;
    EXPECT_EQ(output.out, "hook done\n") << "the grandchild outlived the hook";
    const std::string pid = read_file(pid_file);
    ASSERT_FALSE(pid.empty()) << "the hook wrote no process id";
    ASSERT_TRUE(output.held.has_value());
    EXPECT_TRUE(output.held->out && output.held->err);
    ASSERT_EQ(output.left.count, 1U);
    EXPECT_EQ(output.left.named.at(0).id, pid);
    EXPECT_TRUE(killed_or_gone(static_cast<DWORD>(std::stoul(pid))))
        << "the grandchild was not killed by the run";
}

// The same inside auto_pick_integration, itself run in a job here, so that the hook's job is
// nested in it. A failing test's report shows the hook's whole standard output, which is where a
// grandchild that outlived the hook would have written.
TEST(WindowsFaults, AHarnessRunInAJobKillsWhatItsHookLeavesRunning) {
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const fs::path homes = tmp.path() / "homes";
    const fs::path pid_file = tmp.path() / "grandchild-pid";
    fs::create_directory(homes);
    const std::string envelope(ENVELOPE);

    testkit::command cmd = integration_with_hook(script()
                                                     .raw(grandchild_pid_file_action(pid_file))
                                                     .raw("grandchild=30")
                                                     .out(envelope + "\n"));
    cmd.arg("--exact").arg("rejects_thessa_wrapper_agent_type");
    cmd.arg("--held-output-limit").arg("0.5");
    cmd.set_env_native("TEST_TMPDIR", homes.native());
    const testkit::captured_output output = cmd.run();

    EXPECT_EQ(output.status.code(), 101U) << output.status.to_string() << "\n" << output.err;
    const std::string pid = read_file(pid_file);
    EXPECT_NE(output.out.view().find(
                  "\n" + failure_header("rejects_thessa_wrapper_agent_type") +
                  "\ntolv plugin-session-start exited, but its stdout and stderr were still held "
                  "open 0.5 s later by process " +
                  pid + " ("),
              std::string::npos)
        << output.out;
    EXPECT_NE(output.out.view().find("; an agent host reading the hook's output would wait for it; "
                                     "got stdout:\n" +
                                     envelope + "\n\nstderr:\n"),
              std::string::npos)
        << output.out;
    ASSERT_FALSE(pid.empty()) << "the hook wrote no process id";
    EXPECT_TRUE(killed_or_gone(static_cast<DWORD>(std::stoul(pid))))
        << "the grandchild was not killed by the run";
}

// A run that gets Ctrl-C at its console while a hook runs (console_interrupt generates it once the
// hook has started) kills the hook, removes the home, says which test was interrupted, leaves the
// premature-exit file, and ends with STATUS_CONTROL_C_EXIT, as a console program ended by Ctrl-C.
// The hook, on a console of its own, gets no event: only the run can have ended it.
TEST(WindowsFaults, ARunInterruptedByCtrlCLeavesNothingBehindAndEndsAsInterrupted) {
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const fs::path homes = tmp.path() / "homes";
    const fs::path marker = tmp.path() / "premature-exit";
    const fs::path pid_file = tmp.path() / "hook-pid";
    const fs::path started = tmp.path() / "hook-started";
    const fs::path slept = tmp.path() / "hook-slept";
    fs::create_directory(homes);
    const auto pid_file_action = [](const fs::path& path) {
        return "pid-file=" + script::escape(path.string());
    };

    testkit::command cmd(testkit::built_executable_candidate("console_interrupt"));
    cmd.arg_native(started.native()).arg_native(integration_path().native());
    cmd.arg("--exact").arg("emits_auto_pick_on_clean_startup");
    without_protocol_variables(cmd);
    cmd.set_env_native("TEST_TMPDIR", homes.native());
    cmd.set_env_native("TEST_PREMATURE_EXIT_FILE", marker.native());
    cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
    // "hook-started" comes once the process id is whole in its file, and "hook-slept" only if the
    // hook outlives its sleep.
    cmd.set_env("HOOK_FIXTURE", script()
                                    .raw(pid_file_action(pid_file))
                                    .raw(pid_file_action(started))
                                    .raw("sleep=60")
                                    .raw(pid_file_action(slept))
                                    .out(ENVELOPE)
                                    .text());
    const testkit::captured_output output = cmd.run();

    EXPECT_EQ(output.status.code(), 0xC000013AU) << output.status.to_string() << "\n"
                                                 << output.out << output.err;
    EXPECT_NE(
        output.out.view().find("test emits_auto_pick_on_clean_startup ... interrupted by Ctrl-C\n"),
        std::string::npos)
        << output.out;
    for (const char* absent : {"replay:", "\nfailures:"}) {
        EXPECT_EQ(output.out.view().find(absent), std::string::npos) << absent << "\n"
                                                                     << output.out;
    }
    EXPECT_NE(output.err.view().find("error: the run was interrupted by Ctrl-C; "),
              std::string::npos)
        << output.err;
    EXPECT_EQ(entries_in(homes), 0U) << "a temporary home was left behind";
    EXPECT_TRUE(fs::exists(marker)) << "the premature-exit file is gone";
    EXPECT_FALSE(fs::exists(slept)) << "the hook lived through its sleep";
    const std::string pid = read_file(pid_file);
    ASSERT_FALSE(pid.empty()) << "the hook wrote no process id";
    EXPECT_TRUE(has_ended(static_cast<DWORD>(std::stoul(pid)))) << "the hook outlived the run";
}

// --hermetic is Linux only: on Windows the run says so and stops before its first test, whether
// the option or the variable asked for it; no hook runs unisolated.
TEST(Hermetic, IsRefusedOnWindowsBeforeAnyHookRuns) {
    struct refusal_case {
        const char* label;
        bool by_variable;
        const char* said;
    };
    const refusal_case cases[] = {
        {"the option", false, "error: --hermetic: isolation is only available on Linux\n"},
        {"the variable", true,
         "error: --hermetic (TESTKIT_HERMETIC): isolation is only available on Linux\n"},
    };
    for (const refusal_case& c : cases) {
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        const fs::path pid_file = tmp.path() / "hook-pid";
        testkit::command cmd = harness_command();
        if (c.by_variable) {
            cmd.set_env("TESTKIT_HERMETIC", "1");
        } else {
            cmd.arg("--hermetic");
        }
        cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
        cmd.set_env("HOOK_FIXTURE",
                    script().raw("pid-file=" + script::escape(pid_file.string())).text());
        const testkit::captured_output output = cmd.run();

        EXPECT_EQ(output.status.code(), 101U) << c.label << "\n" << output.err;
        EXPECT_NE(output.err.view().find(c.said), std::string_view::npos) << c.label << "\n"
                                                                          << output.err;
        EXPECT_FALSE(fs::exists(pid_file)) << c.label << ": a hook ran";
    }
}

}  // namespace
