#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/harness.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/auto_pick_integration.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/failure_header.hpp"
#include "tests/support/files.hpp"
#include "tests/support/harness_runs.hpp"
#include "tests/support/hook_fixture.hpp"
#include "tests/support/unprivileged.hpp"

// Faults that need POSIX to stage or to count: a lingering grandchild, a home without write
// permission, and open descriptors and threads.
namespace {

namespace fs = std::filesystem;
using namespace support;

// With SIGPIPE ignored in the test process, a hook that stops reading costs the writer an EPIPE
// and nothing more, however often it happens.
TEST(Faults, AHookThatClosesItsInputAtOnceNeverHurtsTheRun) {
    const std::string payload(256 * 1024, 'p');
    for (int i = 0; i < 200; ++i) {
        testkit::command cmd = fixture("stdin=close;exit=5");
        cmd.stdin_bytes(payload);
        const testkit::captured_output output = cmd.run();
        ASSERT_EQ(output.status.code(), 5U) << "run " << i;
    }
}

// A hook that writes more than the test process may hold ends its test with a message that says
// which stream ran out and how far it got; the run goes on to its report, and the home goes.
TEST(Faults, AHookThatWritesMoreThanMemoryHoldsFailsItsTestAndLeavesNoHome) {
#ifdef TOLV_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    testkit::command cmd = testkit::command::found_in_path("sh");
    // About 586 MiB of address space, and 768 MiB on each stream: neither fits.
    cmd.arg("-c").arg(R"(ulimit -v 600000 && exec "$0" --exact emits_auto_pick_on_clean_startup)");
    cmd.arg_native(integration_path().native());
    without_protocol_variables(cmd);
    cmd.set_env_native("TEST_TMPDIR", tmp.path().native());
    cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
    cmd.set_env("HOOK_FIXTURE", "bulk=768");
    const testkit::captured_output output = cmd.run();

    EXPECT_EQ(output.status.code(), 101U) << output.status.to_string() << "\n" << output.err;
    EXPECT_NE(
        output.out.view().find("\n" + support::failure_header("emits_auto_pick_on_clean_startup") +
                               "\nfailed to run tolv plugin-session-start: cannot keep the child's "
                               "standard output: out of memory after "),
        std::string::npos)
        << output.out;
    EXPECT_NE(output.out.view().find("test result: FAILED. 0 passed; 1 failed;"), std::string::npos)
        << output.out;
    EXPECT_EQ(entries_in(tmp.path()), 0U) << "a temporary home was left behind";
}

// A hook may leave its home hard to remove: a directory without write permission around a file,
// or a chain of directories deeper than the descriptors the run may open. Run as an ordinary
// user (as root, permissions do not bite, so the run drops to `nobody`), the home still goes,
// with no warning, and the test's outcome is the hook's.
TEST(Faults, AHomeTheHookLockedOrBuriedDeepIsRemovedAll) {
    struct removal_case {
        const char* label;
        const char* action;
    };
    const removal_case cases[] = {
        {"a directory without write permission, with a file in it", "lock-home"},
        {"3,000 nested directories, with 1,024 descriptors", "deep=3000"},
    };
    const bool root = ::geteuid() == 0;
    if (root && !support::can_run_as_nobody()) {
        GTEST_SKIP() << "running as root where setpriv cannot switch to nobody (a sandbox)";
    }
    for (const removal_case& c : cases) {
        // In the system's directory for temporary files, which `nobody` can reach: a test
        // runner's own (TEST_TMPDIR) may lie below directories that only its user may enter.
        const testkit::temp_dir tmp =
            testkit::temp_dir::create_in(testkit::detail::platform_temp_directory());
        // Copies of both programs and a directory for the homes where `nobody` may use them.
        const fs::path homes = tmp.path() / "homes";
        const fs::path integration = tmp.path() / "auto_pick_integration";
        const fs::path tolv = tmp.path() / "tolv";
        fs::copy_file(integration_path(), integration);
        fs::copy_file(fixture_path(), tolv);
        fs::create_directory(homes);
        for (const fs::path& dir : {tmp.path(), homes}) {
            fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
        }

        testkit::command cmd = testkit::command::found_in_path(root ? "setpriv" : "sh");
        if (root) {
            cmd.arg("--reuid=65534").arg("--regid=65534").arg("--clear-groups").arg("sh");
        }
        cmd.arg("-c")
            .arg(R"(ulimit -n 1024 && exec "$0" --exact emits_auto_pick_on_clean_startup)")
            .arg_native(integration.native());
        without_protocol_variables(cmd);
        cmd.set_env_native("TEST_TMPDIR", homes.native());
        cmd.set_env_native("TARGET_FILE_tolv", tolv.native());
        cmd.set_env("HOOK_FIXTURE", support::script().raw(c.action).out(ENVELOPE).text());
        const testkit::captured_output output = cmd.run();

        EXPECT_EQ(output.status.code(), 0U) << c.label << "\n" << output.out << output.err;
        EXPECT_EQ(output.err, "") << c.label;
        EXPECT_EQ(entries_in(homes), 0U) << c.label << ": a temporary home was left behind";
    }
}

// A run interrupted by SIGINT, SIGTERM or SIGHUP (here sent by the hook to its parent, as Ctrl-C
// or a cancelled job would send it) kills the hook, removes the home, says which test was
// interrupted, leaves the premature-exit file, and ends by that same signal. A signal that the
// run inherited as ignored (as under `nohup`) stays ignored, and the run goes on.
TEST(Faults, AnInterruptedRunLeavesNothingBehindAndEndsByTheSignal) {
    struct interruption_case {
        int signal;
        bool inherited_ignored;
        const char* described;
    };
    const interruption_case cases[] = {
        {SIGINT, false, "signal 2 (SIGINT)"},
        {SIGTERM, false, "signal 15 (SIGTERM)"},
        {SIGHUP, false, "signal 1 (SIGHUP)"},
        {SIGHUP, true, nullptr},
    };
    for (const interruption_case& c : cases) {
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        const fs::path homes = tmp.path() / "homes";
        const fs::path marker = tmp.path() / "premature-exit";
        const fs::path pid_file = tmp.path() / "hook-pid";
        fs::create_directory(homes);
        // The run inherits this disposition; whatever this process was given does not matter.
        struct sigaction previous {};
        struct sigaction wanted {};
        wanted.sa_handler = c.inherited_ignored ? SIG_IGN : SIG_DFL;
        ::sigaction(c.signal, &wanted, &previous);

        testkit::command cmd = harness_command();
        cmd.arg("--exact").arg("emits_auto_pick_on_clean_startup");
        cmd.set_env_native("TEST_TMPDIR", homes.native());
        cmd.set_env_native("TEST_PREMATURE_EXIT_FILE", marker.native());
        cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
        cmd.set_env("HOOK_FIXTURE",
                    support::script()
                        .raw("pid-file=" + support::script::escape(pid_file.string()))
                        .raw("signal-parent=" + std::to_string(c.signal))
                        .raw(c.inherited_ignored ? "sleep=1" : "sleep=60")
                        .out(ENVELOPE)
                        .text());
        const testkit::captured_output output = cmd.run();
        ::sigaction(c.signal, &previous, nullptr);

        const std::string label =
            std::to_string(c.signal) + (c.inherited_ignored ? " ignored" : "");
        EXPECT_EQ(entries_in(homes), 0U) << label << ": a temporary home was left behind";
        const pid_t hook = static_cast<pid_t>(std::stol(read_file(pid_file)));
        EXPECT_TRUE(::kill(hook, 0) == -1 && errno == ESRCH)
            << label << ": the hook outlived the run";
        if (c.inherited_ignored) {
            EXPECT_EQ(output.status.code(), 0U) << label << "\n" << output.out << output.err;
            EXPECT_FALSE(fs::exists(marker)) << label;
            continue;
        }
        EXPECT_EQ(output.status.signal(), c.signal) << label << ": " << output.status.to_string();
        EXPECT_NE(output.out.view().find("test emits_auto_pick_on_clean_startup ... FAILED"),
                  std::string::npos)
            << output.out;
        EXPECT_NE(output.out.view().find(std::string("\ninterrupted by ") + c.described + "\n"),
                  std::string::npos)
            << output.out;
        EXPECT_TRUE(fs::exists(marker)) << label << ": the premature-exit file is gone";
    }
}

TEST(Faults, TheRunWaitsForAGrandchildThatHoldsTheOutputOpen) {
    const testkit::captured_output output = fixture("grandchild=2;out=parent done\\n").run();
    EXPECT_TRUE(output.status.success());
    EXPECT_EQ(output.out, "parent done\ngrandchild done\n");
}

TEST(Faults, AnUnremovableHomeChangesNoOutcomeAndNothingElseGoes) {
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    std::ofstream(tmp.path() / "sentinel") << "keep";
    {
        const scoped_env tmpdir("TEST_TMPDIR", tmp.path().native());
        const fixture_as_tolv tolv(support::script().raw("lock-home"));
        EXPECT_NO_THROW(auto_pick::rejects_thessa_wrapper_agent_type());
    }
    EXPECT_TRUE(fs::exists(tmp.path() / "sentinel"));
    // What is left of the home (unless this runs as root, who may remove anything) goes now.
    for (const fs::directory_entry& entry : fs::directory_iterator(tmp.path())) {
        if (fs::exists(entry.path() / "locked")) {
            fs::permissions(entry.path() / "locked", fs::perms::owner_all);
        }
    }
}

std::size_t open_descriptors() {
    return entries_in("/proc/self/fd");
}
std::size_t running_threads() {
    return entries_in("/proc/self/task");
}

TEST(Faults, AThousandCyclesOnSeveralThreadsLeakNothing) {
    constexpr int cycles = 1000;
    static std::vector<std::string> names;
    names.clear();
    for (int i = 0; i < cycles; ++i) {
        names.push_back("cycle_" + std::to_string(i));
    }
    std::vector<testkit::test_descriptor> tests;
    for (const std::string& name : names) {
        testkit::test_descriptor test;
        test.name = name;
        test.function = testkit::run_body<auto_pick::emits_auto_pick_on_clean_startup>;
        tests.push_back(test);
    }

    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const scoped_env tmpdir("TEST_TMPDIR", tmp.path().native());
    const fixture_as_tolv tolv(support::script().out(ENVELOPE).raw("random-exit"));
    // One cycle first, so that whatever a runtime starts lazily on first use (a sanitizer's
    // background thread, say) is there before the counting starts.
    run(std::span(tests).first(1), {});
    const std::size_t descriptors_before = open_descriptors();
    const std::size_t threads_before = running_threads();

    const run_output result = run(tests, {"--test-threads", "4", "-q"});

    const std::string summary = result.out.substr(result.out.rfind("test result: "));
    int passed = 0;
    int failed = 0;
    ASSERT_EQ(
        std::sscanf(summary.c_str(), "test result: %*s %d passed; %d failed;", &passed, &failed), 2)
        << summary;
    EXPECT_EQ(passed + failed, cycles) << summary;
    EXPECT_EQ(result.status, failed > 0 ? 101 : 0);
    EXPECT_EQ(entries_in(tmp.path()), 0U) << "a temporary home was left behind";
    EXPECT_EQ(open_descriptors(), descriptors_before);
    EXPECT_EQ(running_threads(), threads_before);
}

}  // namespace
