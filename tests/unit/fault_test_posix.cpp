#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/harness.hpp"
#include "testkit/os/clone_into_group_linux.hpp"
#include "testkit/os/containment.hpp"
#include "testkit/os/control_group.hpp"
#include "testkit/os/env.hpp"
#include "testkit/os/handle.hpp"
#include "testkit/os/interrupt.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/auto_pick/hook_command.hpp"
#include "tests/auto_pick_integration.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/failure_header.hpp"
#include "tests/support/files.hpp"
#include "tests/support/harness_runs.hpp"
#include "tests/support/hook_fixture.hpp"
#include "tests/support/operation_counts.hpp"
#include "tests/support/unprivileged.hpp"

// Faults that need POSIX to stage or to count: a lingering grandchild, a home without write
// permission, and open descriptors and threads.
namespace {

namespace fs = std::filesystem;
using namespace support;

// Whether `pid` names no process any more, not even an unreaped one.
bool is_gone(pid_t pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Whether `pid` has ended: gone, or a zombie that its new parent has not reaped yet.
bool has_ended(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    return stat.empty() || (name_end != std::string::npos && name_end + 2 < stat.size() &&
                            (stat[name_end + 2] == 'Z' || stat[name_end + 2] == 'X'));
}

// Waits until `done` holds, for at most `limit`, and says whether it did.
template <class Condition>
bool eventually_within(std::chrono::seconds limit, Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits until `done` holds, for at most 10 seconds (a SIGKILL takes effect asynchronously, and a
// loaded machine may take a while to carry it out), and says whether it did.
template <class Condition>
bool eventually(Condition done) {
    return eventually_within(std::chrono::seconds(10), std::move(done));
}

// Threads that keep the processors busy for as long as it lives, as a loaded machine does.
class busy_loops {
  public:
    explicit busy_loops(int count) {
        for (int i = 0; i < count; ++i) {
            loops_.emplace_back([this] {
                volatile unsigned long spins = 0;
                while (busy_.load(std::memory_order_relaxed)) {
                    spins = spins + 1;
                }
            });
        }
    }
    // The loops stop here and are joined as `loops_` goes, before the flag they read.
    ~busy_loops() { busy_ = false; }
    busy_loops(const busy_loops&) = delete;
    busy_loops& operator=(const busy_loops&) = delete;

  private:
    std::atomic<bool> busy_{true};
    std::vector<std::jthread> loops_;
};

// The process ids in a pid file that the fixture wrote: the hook's, then one for each process
// that it left behind.
std::vector<pid_t> pids_in(const fs::path& file) {
    std::vector<pid_t> pids;
    for (const std::string& line : lines_of(read_file(file))) {
        if (!line.empty()) {
            pids.push_back(static_cast<pid_t>(std::stol(line)));
        }
    }
    return pids;
}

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

// Limits that small CI containers and hostile hooks set change no verdict and crash nothing:
// - a stack limit of 64 or 72 KiB, which glibc would give every thread as its stack;
// - an address space that the capture of a 150 MiB standard output fits in only when its buffer
//   grows by less than doubling at the end;
// - an address space that a failure message of a 150 MiB output fits in only when it is built in
//   the captured buffer itself, and one that a rejection test's --show-output note of 100 MiB
//   fits in only when the note copies the streams once;
// - the same address space for a run whose second test fails with 150 MiB of output and whose
//   other three pass with as much: each fits only when no earlier failure's message is held in
//   memory while a later test captures;
// - a file size limit that no failure message of 2 MiB can be spilled under, with tests after
//   it that it would be spilled for: it stays in memory, and the report shows it whole.
TEST(Faults, UnderMemoryAndStackLimitsTheRunEndsWithItsOrdinaryVerdicts) {
#ifdef TOLV_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space and stack than the limits allow";
#endif
    struct limit_case {
        const char* label;
        const char* limit;  // A `ulimit` option and value.
        const char* hook;   // The fixture's script; empty: a conforming hook.
        std::vector<std::string> args;
        std::uint32_t status;
        std::string expected;  // Found in the report.
    };
    const std::string no_envelope = "\n" + failure_header("emits_auto_pick_on_clean_startup") +
                                    "\nexpected stdout to contain a hookSpecificOutput line with "
                                    "<qor-live-auto-pick>; got stdout:\n";
    const limit_case cases[] = {
        {"stack limit 64 KiB", "-s 64", "", {}, 0, "test result: ok. 4 passed; 0 failed;"},
        {"stack limit 72 KiB", "-s 72", "", {}, 0, "test result: ok. 4 passed; 0 failed;"},
        {"150 MiB captured in 390 MB",
         "-v 400000",
         "bulk-out=150",
         {"--exact", "rejects_thessa_wrapper_agent_type"},
         0,
         "test result: ok. 1 passed; 0 failed;"},
        {"the message of a 150 MiB output in 585 MiB",
         "-v 600000",
         "bulk-out=150",
         {"--exact", "emits_auto_pick_on_clean_startup"},
         101,
         no_envelope + "xxx"},
        {"a note of 100 MiB in 585 MiB",
         "-v 600000",
         "bulk-out=100",
         {"--show-output", "--exact", "rejects_thessa_wrapper_agent_type"},
         0,
         "test result: ok. 1 passed; 0 failed;"},
        {"a failure of 150 MiB among three passes of 150 MiB, in 585 MiB",
         "-v 600000",
         "bulk-out=150",
         {},
         101,
         "test result: FAILED. 3 passed; 1 failed;"},
        {"a message of 2 MiB under a file size limit of 64 KiB",
         "-f 64",
         "bulk-out=2",
         {"--test-threads", "1"},
         101,
         no_envelope + std::string(std::size_t{2} << 20, 'x') + "\nstderr:\n\n\nhome: "},
    };
    for (const limit_case& c : cases) {
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        testkit::command cmd = testkit::command::found_in_path("sh");
        cmd.arg("-c").arg(std::string("ulimit ") + c.limit + R"( && exec "$0" "$@")");
        cmd.arg_native(integration_path().native());
        for (const std::string& arg : c.args) {
            cmd.arg(arg);
        }
        without_protocol_variables(cmd);
        cmd.set_env_native("TEST_TMPDIR", tmp.path().native());
        cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
        cmd.set_env("HOOK_FIXTURE", *c.hook != '\0' ? c.hook : support::conforming().text());
        const testkit::captured_output output = cmd.run();

        const std::string_view out = output.out.view();
        EXPECT_EQ(output.status.code(), c.status)
            << c.label << ": " << output.status.to_string() << "\n"
            << out.substr(out.size() - std::min<std::size_t>(out.size(), 2000)) << output.err;
        EXPECT_NE(out.find(c.expected), std::string_view::npos)
            << c.label << "\n"
            << out.substr(out.size() - std::min<std::size_t>(out.size(), 2000));
        EXPECT_EQ(entries_in(tmp.path()), 0U) << c.label << ": a temporary home was left behind";
    }
}

// Copies of the harness and of the fixture (as its tolv), and a directory for the homes, where
// the unprivileged user `nobody` may use them: in the system's directory for temporary files,
// since a test runner's own (TEST_TMPDIR) may lie below directories that only its user may enter.
struct copies_for_nobody {
    copies_for_nobody()
        : tmp(testkit::temp_dir::create_in(testkit::detail::platform_temp_directory())),
          homes(tmp.path() / "homes"),
          integration(tmp.path() / "auto_pick_integration"),
          tolv(tmp.path() / "tolv") {
        fs::copy_file(integration_path(), integration);
        fs::copy_file(fixture_path(), tolv);
        fs::create_directory(homes);
        for (const fs::path& dir : {tmp.path(), homes}) {
            fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
        }
    }

    // `shell` running `line`, with the harness's copy as "$0" and the fixture's as its tolv; as
    // `nobody` when this process is root. It starts where `nobody` may enter: the clone that
    // holds this test may lie below a directory that only its owner can (a home of mode 0700, a
    // `mktemp -d`).
    testkit::command command(const char* shell, const char* line) const {
        const bool root = ::geteuid() == 0;
        testkit::command cmd = testkit::command::found_in_path(root ? "setpriv" : shell);
        cmd.working_directory(tmp.path());
        if (root) {
            cmd.arg("--reuid=65534").arg("--regid=65534").arg("--clear-groups").arg(shell);
        }
        cmd.arg("-c").arg(line).arg_native(integration.native());
        without_protocol_variables(cmd);
        cmd.set_env_native("TEST_TMPDIR", homes.native());
        cmd.set_env_native("TARGET_FILE_tolv", tolv.native());
        return cmd;
    }

    testkit::temp_dir tmp;
    fs::path homes;
    fs::path integration;
    fs::path tolv;
};

// A hook may leave its home hard to remove: a directory without write permission around a file,
// or a chain of directories deeper than the descriptors the run may open. Run as an ordinary
// user (as root, permissions do not bite, so the run drops to `nobody`), the home still goes,
// with no warning, and the test's outcome is the hook's.
TEST(Faults, AHomeTheHookLockedOrBuriedDeepIsRemovedAll) {
    struct removal_case {
        const char* label;
        const char* action;
    };
    // The chain needs only be deeper than the descriptors: a removal that held one per level
    // would run out. A deeper chain shows nothing more and costs the file system seconds.
    const removal_case cases[] = {
        {"a directory without write permission, with a file in it", "lock-home"},
        {"300 nested directories, with 64 descriptors", "deep=300"},
    };
    const bool root = ::geteuid() == 0;
    if (root && !support::can_run_as_nobody()) {
        GTEST_SKIP() << "running as root where setpriv cannot switch to nobody (a sandbox)";
    }
    for (const removal_case& c : cases) {
        const copies_for_nobody copies;
        testkit::command cmd = copies.command(
            "sh", R"(ulimit -n 64 && exec "$0" --exact emits_auto_pick_on_clean_startup)");
        cmd.set_env("HOOK_FIXTURE", support::script().raw(c.action).out(ENVELOPE).text());
        const testkit::captured_output output = cmd.run();

        EXPECT_EQ(output.status.code(), 0U) << c.label << "\n" << output.out << output.err;
        EXPECT_EQ(output.err, support::under_test_line(copies.tolv)) << c.label;
        EXPECT_EQ(entries_in(copies.homes), 0U) << c.label << ": a temporary home was left behind";
    }
}

// A run interrupted by SIGINT, SIGTERM, SIGHUP or SIGQUIT (here sent by the hook to its parent, as
// Ctrl-C or a cancelled job would send it) kills the hook, removes the home, says which test was
// interrupted, leaves the premature-exit file, and ends by that same signal. A signal that the
// run inherited as ignored (as under `nohup`) stays ignored, and the run goes on.
TEST(Faults, AnInterruptedRunLeavesNothingBehindAndEndsByTheSignal) {
    struct interruption_case {
        int signal;
        bool inherited_ignored;
        const char* described;
        bool twice = false;  // Sent twice at once, as a closing terminal sends SIGHUP.
    };
    const interruption_case cases[] = {
        {SIGINT, false, "signal 2 (SIGINT)"},       {SIGTERM, false, "signal 15 (SIGTERM)"},
        {SIGHUP, false, "signal 1 (SIGHUP)"},       {SIGQUIT, false, "signal 3 (SIGQUIT)"},
        {SIGUSR1, false, "signal 10 (SIGUSR1)"},    {SIGXCPU, false, "signal 24 (SIGXCPU)"},
        {SIGHUP, false, "signal 1 (SIGHUP)", true}, {SIGHUP, true, nullptr},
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
                        .raw(c.twice ? "signal-parent=" + std::to_string(c.signal) : "out=")
                        .raw(c.inherited_ignored ? "sleep=1" : "sleep=60")
                        .out(ENVELOPE)
                        .text());
        const testkit::captured_output output = cmd.run();
        ::sigaction(c.signal, &previous, nullptr);

        const std::string label = std::to_string(c.signal) +
                                  (c.inherited_ignored ? " ignored" : "") +
                                  (c.twice ? " twice" : "");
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
        EXPECT_FALSE(output.status.core_dumped()) << label;
        // Reported as interrupted: not a failure of its own, with no replay of a run that the
        // interruption cut short and no word of the SIGKILL that the run itself sent.
        const std::string_view out = output.out.view();
        EXPECT_NE(
            out.find(std::string("test emits_auto_pick_on_clean_startup ... interrupted by ") +
                     c.described + "\n"),
            std::string::npos)
            << out;
        EXPECT_NE(out.find("test result: FAILED. 0 passed; 0 failed; 0 ignored; 3 filtered out; 1 "
                           "interrupted; finished in "),
                  std::string::npos)
            << out;
        for (const char* absent : {"FAILED (", "replay:", "SIGKILL", "\nfailures:"}) {
            EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;
        }
        EXPECT_TRUE(fs::exists(marker)) << label << ": the premature-exit file is gone";
    }
}

// Two different signals at once end the run at once, by the second; what the hook left running
// is dead all the same, since the first signal killed it. The signals come from here, once the
// hook has left its daemon, back to back. This process stops being the reaper of orphans
// meanwhile: its own sweep after the run would otherwise kill what the run left.
TEST(Faults, TwoSignalsAtOnceLeaveNothingRunning) {
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const fs::path homes = tmp.path() / "homes";
    const fs::path pid_file = tmp.path() / "pids";
    fs::create_directory(homes);
    testkit::command cmd = harness_command();
    cmd.arg("--exact").arg("emits_auto_pick_on_clean_startup");
    cmd.set_env_native("TEST_TMPDIR", homes.native());
    cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
    cmd.set_env("HOOK_FIXTURE", script()
                                    .raw("pid-file=" + script::escape(pid_file.string()))
                                    .raw("daemon=60")
                                    .raw("sleep=60")
                                    .text());
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::optional<testkit::captured_output> output;
    std::thread run([&] { output = cmd.run(); });
    // The hook's id, then its daemon's: the run is the hook's parent.
    std::vector<pid_t> pids;
    while (pids.size() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pids = pids_in(pid_file);
    }
    const std::string hook_stat = read_file("/proc/" + std::to_string(pids[0]) + "/stat");
    const pid_t harness = static_cast<pid_t>(std::stol(hook_stat.substr(hook_stat.rfind(')') + 4)));
    // Left, that is: its parent, the first fork, has ended and handed it to the run, the reaper
    // of orphans. Until then it is out of the run's sight, and two signals at once may end the
    // run before it comes back.
    const auto parent_of = [](pid_t pid) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t name_end = stat.rfind(')');
        return name_end == std::string::npos ? 0 : std::atoi(stat.c_str() + name_end + 4);
    };
    ASSERT_TRUE(eventually([&] { return parent_of(pids[1]) == harness; }))
        << "the daemon never came back to the run";
    ::kill(harness, SIGTERM);
    ::kill(harness, SIGHUP);
    run.join();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    ASSERT_TRUE(output);
    // Both pending at once, the watcher may take either first (sigwaitinfo gives the lowest).
    EXPECT_TRUE(output->status.signal() == SIGHUP || output->status.signal() == SIGTERM)
        << output->status.to_string();
    for (const pid_t pid : pids) {
        EXPECT_TRUE(eventually([&] { return has_ended(pid); }))
            << "process " << pid << " outlived the run";
        if (!has_ended(pid)) {
            ::kill(pid, SIGKILL);
        }
    }
}

// A second signal ends the run at once, also while its main thread is blocked writing the report
// to a pipe that nobody reads (and holds the standard output's lock meanwhile). The JUnit report
// of a run ended so is not left truncated at its path, nor as a file beside it.
TEST(Faults, ASecondSignalEndsARunBlockedOnItsReportAndLeavesNoPartialReport) {
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const fs::path homes = tmp.path() / "homes";
    const fs::path reports = tmp.path() / "reports";
    const fs::path pid_file = tmp.path() / "hook-pid";
    fs::create_directory(homes);
    fs::create_directory(reports);
    // The FIFO opened for reading and writing by the shell is a pipe that nobody reads; the
    // report of 4 MiB of the hook's output fills it at once. (A command that a shell script
    // starts in the background ignores SIGINT and SIGQUIT, so SIGTERM and SIGHUP it is.)
    testkit::command cmd = testkit::command::found_in_path("sh");
    cmd.arg("-c").arg(R"(
        mkfifo "$1/out" && exec 3<>"$1/out" || exit 2
        "$0" --show-output --junit "$1/reports/junit.xml" --exact emits_auto_pick_on_clean_startup \
            >"$1/out" &
        run=$!
        while [ ! -s "$1/hook-pid" ]; do sleep 0.05; done
        sleep 1
        kill -TERM $run; sleep 0.2; kill -HUP $run
        wait $run; echo "status=$?")");
    cmd.arg_native(integration_path().native()).arg_native(tmp.path().native());
    without_protocol_variables(cmd);
    cmd.set_env_native("TEST_TMPDIR", homes.native());
    cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
    cmd.set_env("HOOK_FIXTURE", script()
                                    .raw("pid-file=" + script::escape(pid_file.string()))
                                    .raw("bulk=2")
                                    .out(ENVELOPE)
                                    .text());
    const testkit::captured_output output = cmd.run();

    EXPECT_EQ(output.out, "status=129\n") << output.err;
    EXPECT_EQ(entries_in(reports), 0U) << "a report was left behind";
}

// What a hook leaves running when it ends, a background process that holds its standard output
// or a daemon that left its session by a double fork, is killed and reaped once the hook's
// output has ended, or has been held open for as long as it may be (here half a second): it never
// outlives the run, and output held open is said. So it is whether the hook runs straight through
// `command`, in this process's session, or as tolv under the harness, in a session of its own.
// What was left behind would have written "grandchild done" to standard output, or a file into
// the home, after 30 seconds.
TEST(Containment, NothingAHookLeavesRunningOutlivesItsRun) {
    const scoped_held_output_limit limit(std::chrono::milliseconds(500));
    struct leftover_case {
        const char* label;
        const char* action;
        bool under_harness;
        bool holds_output;
        std::size_t payload = 0;  // Bytes of input, which the hook leaves unread.
    };
    const leftover_case cases[] = {
        {"a background process holding standard output", "grandchild=30", false, true},
        {"a daemon", "daemon=30", false, false},
        {"a background process holding standard output, under the harness", "grandchild=30", true,
         true},
        {"a daemon, under the harness", "daemon=30", true, false},
        // More input than the pipe holds, which the writer is still trying to deliver when the
        // hook ends: only ending the background process that holds the input ends the write.
        {"a background process holding an input it never reads", "grandchild=30", false, true,
         4 * 1024 * 1024},
    };
    for (const leftover_case& c : cases) {
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        const fs::path pid_file = tmp.path() / "pids";
        const fs::path homes = tmp.path() / "homes";
        fs::create_directory(homes);
        script hook;
        if (c.payload != 0) {
            hook.raw("stdin=ignore");
        }
        hook.raw("pid-file=" + script::escape(pid_file.string())).raw(c.action).out(ENVELOPE);
        testkit::command cmd = c.under_harness ? integration_with_hook(hook) : fixture(hook.text());
        if (c.payload != 0) {
            cmd.stdin_bytes(std::string(c.payload, 'x'));
        }
        if (c.under_harness) {
            cmd.arg("--exact").arg("emits_auto_pick_on_clean_startup");
            cmd.arg("--held-output-limit").arg("0.5");
            cmd.set_env_native("TEST_TMPDIR", homes.native());
        } else {
            cmd.set_env_native("QOR_HOME", homes.native());
        }
        const testkit::captured_output output = cmd.run();

        if (c.under_harness) {
            EXPECT_EQ(output.status.code(), c.holds_output ? 101U : 0U) << c.label << "\n"
                                                                        << output.out << output.err;
            EXPECT_EQ(output.out.view().find("still held open 0.5 s later by process ") !=
                          std::string_view::npos,
                      c.holds_output)
                << c.label << "\n"
                << output.out;
            EXPECT_NE(output.out.view().find("(left 1 process running; ended)"),
                      std::string_view::npos)
                << c.label << "\n"
                << output.out;
        } else {
            EXPECT_EQ(output.status.code(), 0U) << c.label << "\n" << output.out << output.err;
            EXPECT_EQ(output.held.has_value(), c.holds_output) << c.label;
            EXPECT_EQ(output.left.count, 1U) << c.label;
        }
        EXPECT_EQ(output.out.view().find("grandchild done"), std::string_view::npos)
            << c.label << ": the run waited for what the hook left behind\n"
            << output.out;
        const std::vector<pid_t> pids = pids_in(pid_file);
        EXPECT_EQ(pids.size(), 2U) << c.label;
        for (const pid_t pid : pids) {
            EXPECT_TRUE(eventually([&] { return is_gone(pid); }))
                << c.label << ": process " << pid << " outlived the run";
        }
        if (c.under_harness) {
            EXPECT_EQ(entries_in(homes), 0U) << c.label << ": a temporary home was left behind";
        }
    }
}

// Once the child has ended, `command::run` reads its streams on to their end, so what its
// children write later is captured; a stream still open after `held_output_limit` is reported as
// held, with the processes that held it; and what the child left running is named as it is
// ended, whether it held the streams or had let go of them.
TEST(Containment, TheStreamsAreReadOnAfterTheChildEndsAndWhatHeldThemIsNamed) {
    // The cases of output held open wait out the limit, so theirs is short. The others run with
    // one that no late writer reaches on a busy machine: there the run waits only as long as the
    // output stays open, and the limit costs nothing.
    const auto held_limit = std::chrono::milliseconds(300);
    const auto patient_limit = std::chrono::seconds(30);
    const script late = script().raw("stdin=ignore").raw("sleep-ms=100").out("late\n");
    const auto holder = [](const char* let_go) {
        return script().raw("stdin=ignore").raw("own-session").raw(let_go).raw("sleep=600");
    };
    struct held_case {
        const char* label;
        script hook;
        std::string out;
        bool out_held;
        bool err_held;
        std::size_t left;  // How many processes the run ended.
    };
    const held_case cases[] = {
        {"a late writer", script().out("first\n").leave(late), "first\nlate\n", false, false, 0},
        {"a holder of stdout", script().out("first\n").leave(holder("null-err")), "first\n", true,
         false, 1},
        {"a holder of stderr", script().leave(holder("null-out")), "", false, true, 1},
        {"a holder of both", script().raw("grandchild=600"), "", true, true, 1},
        {"a daemon that let go of them", script().raw("daemon=600"), "", false, false, 1},
    };
    for (const held_case& c : cases) {
        const bool held = c.out_held || c.err_held;
        const scoped_held_output_limit limit(held ? held_limit : patient_limit);
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        const fs::path pid_file = tmp.path() / "pids";
        script hook = script().raw("pid-file=" + script::escape(pid_file.string()));
        hook.raw(c.hook.text());
        testkit::command cmd = fixture(hook.text());
        cmd.set_env_native("QOR_HOME", tmp.path().native());
        const testkit::captured_output output = cmd.run();

        EXPECT_EQ(output.out.str(), c.out) << c.label;
        const std::vector<pid_t> pids = pids_in(pid_file);
        ASSERT_EQ(pids.size(), 2U) << c.label << ": the hook and the one process it left";
        EXPECT_EQ(output.held.has_value(), held) << c.label;
        if (output.held) {
            EXPECT_EQ(output.held->out, c.out_held) << c.label;
            EXPECT_EQ(output.held->err, c.err_held) << c.label;
            EXPECT_EQ(output.held->after, held_limit) << c.label;
            ASSERT_EQ(output.held->holders.size(), 1U) << c.label;
            EXPECT_EQ(output.held->holders[0].id, std::to_string(pids.back())) << c.label;
            EXPECT_NE(output.held->holders[0].command_line.find("hook_fixture"), std::string::npos)
                << c.label << ": " << output.held->holders[0].command_line;
        }
        EXPECT_EQ(output.left.count, c.left) << c.label;
        if (c.left != 0) {
            ASSERT_EQ(output.left.named.size(), 1U) << c.label;
            EXPECT_EQ(output.left.named[0].id, std::to_string(pids.back())) << c.label;
        }
        for (const pid_t pid : pids) {
            EXPECT_TRUE(eventually([&] { return is_gone(pid); }))
                << c.label << ": process " << pid << " outlived the run";
        }
    }
}

// Held output is judged on the streams, not on a clock alone: a hook that holds nothing passes
// under any limit however busy the machine, and a stream that ended while the run could not look
// (it was stopped, or its reader was not scheduled) is whole. Each case runs whole processes:
// auto_pick_integration against a hook that the fixture plays.
TEST(Containment, HeldOutputIsJudgedOnTheStreamsNotTheClock) {
    // Two threads that keep both processors busy while the runs go on, as a loaded machine does.
    std::optional<busy_loops> load(std::in_place, 2);
    // A conforming hook that leaves nothing, under the smallest limit there is.
    for (int run = 0; run < 20; ++run) {
        testkit::command cmd = integration_with_hook(conforming());
        cmd.arg("--held-output-limit").arg("0.001");
        const testkit::captured_output output = cmd.run();
        EXPECT_TRUE(output.status.success()) << "run " << run << ":\n"
                                             << output.out.str() << output.err.str();
    }
    load.reset();

    // A holder that lets go 2 s after the hook exited, while the run is stopped from 0.3 s to
    // 6.3 s: past the 5 s limit by the clock, but the streams had ended when it was continued.
    // The waker lets go of the streams first, and signals the run, which is its parent once the
    // hook has exited (the run takes orphans as their subreaper).
    const script holder = script().raw("stdin=ignore").raw("own-session").raw("sleep=2");
    const script waker = script()
                             .raw("stdin=ignore")
                             .raw("null-out")
                             .raw("null-err")
                             .raw("own-session")
                             .raw("sleep-ms=300")
                             .raw("signal-parent=" + std::to_string(SIGSTOP))
                             .raw("sleep=6")
                             .raw("signal-parent=" + std::to_string(SIGCONT));
    // Started by hand rather than by `command::run`, which would kill a child that stops.
    const testkit::command cmd = integration_with_hook(script().leave(holder).leave(waker));
    std::vector<std::string> environment = cmd.child_environment(testkit::env::snapshot());
    std::vector<std::string> args = {cmd.program().string(), "--exact",
                                     "rejects_thessa_wrapper_agent_type"};
    const auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> list;
        for (std::string& text : strings) {
            list.push_back(text.data());
        }
        list.push_back(nullptr);
        return list;
    };
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(environment);
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const fs::path report = tmp.path() / "report";
    const int report_fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(report_fd, 0);
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        const int input = ::open("/dev/null", O_RDONLY);
        ::dup2(input, 0);
        ::dup2(report_fd, 1);
        ::dup2(report_fd, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(report_fd);
    // A wait without WUNTRACED, which stops do not end, within a deadline of its own.
    int status = 0;
    const bool ended = eventually_within(std::chrono::seconds(60),
                                         [&] { return ::waitpid(run, &status, WNOHANG) == run; });
    if (!ended) {
        ::kill(run, SIGKILL);
        ::waitpid(run, &status, 0);
    }
    const std::string text = read_file(report);
    ASSERT_TRUE(ended) << "the run did not end within 60 s:\n" << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("test rejects_thessa_wrapper_agent_type ... ok"), std::string::npos)
        << text;
}

// A stream held by a process that the run cannot end (here this very test process, which opens
// the hook's standard output through /proc) still fails the test as held output, with what had
// arrived, rather than as a hook that could not be run.
TEST(Containment, AHolderOutOfReachStillGetsTheHeldOutputFailureWithTheOutput) {
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const fs::path pid_file = tmp.path() / "pid";
    const fs::path go = tmp.path() / "go";
    testkit::command cmd =
        integration_with_hook(script()
                                  .raw("pid-file=" + script::escape(pid_file.string()))
                                  .out("arrived\n")
                                  .raw("await=" + script::escape(go.string())));
    cmd.arg("--exact").arg("rejects_thessa_wrapper_agent_type");
    cmd.arg("--held-output-limit").arg("0.5");
    std::future<testkit::captured_output> run =
        std::async(std::launch::async, [cmd = std::move(cmd)] { return cmd.run(); });

    ASSERT_TRUE(eventually_within(std::chrono::seconds(30), [&] {
        return !pids_in(pid_file).empty();
    })) << "the hook did not start";
    const pid_t hook = pids_in(pid_file).front();
    const std::string stream = "/proc/" + std::to_string(hook) + "/fd/1";
    const int held = ::open(stream.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0) << "cannot open " << stream << ": " << std::strerror(errno);
    std::ofstream(go).close();
    const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::close(held);
    ASSERT_TRUE(ended) << "the run did not end within 60 s of the hook's exit";
    const testkit::captured_output output = run.get();
    const std::string text = output.out.str();
    EXPECT_FALSE(output.status.success()) << text;
    EXPECT_NE(text.find("tolv plugin-session-start exited, but its stdout was still held open "
                        "0.5 s later by "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("this process cannot reach what holds them)"), std::string::npos) << text;
    EXPECT_NE(text.find("; got stdout:\narrived\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("failed to run tolv"), std::string::npos) << text;
}

// Where the hook exited in its streams is exact: all of a hook's own output, however large and
// however busy the machine (its reader may be in the middle of a read when the exit is seen),
// comes before the exit, and nothing of it is ever taken for late.
TEST(Containment, AHooksOwnOutputIsNeverTakenForLate) {
    const busy_loops load(3);
    for (int run = 0; run < 20; ++run) {
        const testkit::captured_output output =
            fixture(script().raw("stdin=ignore").raw("bulk=1").text()).run();
        EXPECT_EQ(output.out.size(), std::size_t{1} << 20) << "run " << run;
        EXPECT_EQ(output.out_at_exit, output.out.size()) << "run " << run;
        EXPECT_EQ(output.err_at_exit, output.err.size()) << "run " << run;
        EXPECT_FALSE(output.came_late()) << "run " << run;
    }
}

// Output that came after the hook had exited, from a process it left, is the test's as much as
// the rest, but a failure that quotes the stream marks where the hook exited in it, and the JSON
// report gives each stream's offset at the exit.
TEST(Containment, OutputThatCameAfterTheHookExitedIsMarked) {
    const script late =
        script().raw("stdin=ignore").raw("sleep-ms=500").out("<qor-live-auto-pick> late\n");
    testkit::command cmd = integration_with_hook(script().out("own\n").leave(late));
    cmd.arg("--exact").arg("rejects_thessa_wrapper_agent_type");
    const testkit::captured_output console = cmd.run();
    const std::string text = console.out.str();
    EXPECT_FALSE(console.status.success()) << text;
    const std::string expected =
        "got stdout:\nown\n--- tolv plugin-session-start exited here; what follows came from "
        "processes it left";
    const std::size_t quoted = text.find(expected);
    ASSERT_NE(quoted, std::string::npos) << text;
    EXPECT_NE(text.find(" ---\n<qor-live-auto-pick> late\n", quoted), std::string::npos) << text;

    testkit::command json = integration_with_hook(script().out("own\n").leave(late));
    json.arg("--exact").arg("rejects_thessa_wrapper_agent_type").arg("--format").arg("json");
    const std::string events = json.run().out.str();
    EXPECT_NE(events.find(R"("hook_exit_offsets":{"stdout":4,"stderr":0})"), std::string::npos)
        << events;
}

// The bound on ending leftovers does not count time the run spent stopped: what the hooks left
// ran on meanwhile. Once the process was continued (the watch for interruptions counts each
// SIGCONT), the bound starts again, and its last second is again the only one that only kills.
TEST(Containment, TheBoundOnLeftoversStartsAgainWhenTheRunIsContinued) {
    const auto limit = std::chrono::milliseconds(1500);
    const testkit::detail::leftover_deadline deadline(limit);
    ASSERT_FALSE(deadline.passed());
    // Waited for with a deadline of its own, as every wait here is.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!deadline.passed() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(deadline.passed());
    ASSERT_TRUE(deadline.kill_only());
    testkit::detail::note_continued();
    EXPECT_FALSE(deadline.passed()) << "the bound did not start again";
    EXPECT_FALSE(deadline.kill_only()) << "the stopping rounds did not come back";
}

// The bound above learns that the run was continued from the watch for interruptions, which
// counts each SIGCONT and takes it for no interruption. In a process of its own, a fresh image of
// this program (a death test in its thread-safe style): the watch must block its signals before
// any other thread starts, as the runner's `main` makes it.
TEST(Containment, TheInterruptWatchCountsEachContinuation) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> interrupted{false};
            const testkit::interrupt_watch watch([&](int) { interrupted = true; });
            const unsigned long before = testkit::detail::times_continued();
            for (int i = 0; i < 2; ++i) {
                const unsigned long expected = before + static_cast<unsigned long>(i) + 1;
                ::kill(::getpid(), SIGCONT);
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (testkit::detail::times_continued() < expected &&
                       std::chrono::steady_clock::now() < give_up) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (testkit::detail::times_continued() != expected) {
                    std::fprintf(stderr, "continuation %d was not counted\n", i + 1);
                    std::_Exit(1);
                }
            }
            if (interrupted) {
                std::fprintf(stderr, "a continuation was taken for an interruption\n");
                std::_Exit(1);
            }
            // Without running this program's static destructors while the watch still runs.
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// While one thread's run collects its child, another thread's sweep of orphans may list this
// process's children at any moment: the child is reaped before the registry forgets it, so no
// sweep takes it for an orphan and reaps its status away, and a status that cannot be collected
// is an error, never an exit code of 0. Here a thread sweeps without a pause while three run
// `sh -c 'exit 3'` again and again; where the build made it, the test runs again in a process
// whose every waitpid waits 20 ms first, which opens the moment wide.
TEST(Containment, ASweepOnAnotherThreadNeverTakesARunsStatus) {
#ifdef SLOW_WAITPID_PRELOAD
    constexpr std::string_view again = "TOLV_SWEEP_TEST_PRELOADED";
    if (!testkit::env::get(testkit::to_os_string(again))) {
        testkit::command cmd(std::filesystem::read_symlink("/proc/self/exe"));
        cmd.arg("--gtest_filter=Containment.ASweepOnAnotherThreadNeverTakesARunsStatus");
        for (const char* sharding :
             {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_OUTPUT", "XML_OUTPUT_FILE"}) {
            cmd.remove_env(sharding);
        }
        cmd.set_env("LD_PRELOAD", SLOW_WAITPID_PRELOAD).set_env(again, "1");
        const testkit::captured_output preloaded = cmd.run();
        EXPECT_EQ(preloaded.status.code(), 0U) << preloaded.out << preloaded.err;
        EXPECT_NE(preloaded.out.view().find("[  PASSED  ] 1 test"), std::string_view::npos)
            << preloaded.out;
    }
#endif
    // Where every waitpid is slow, a few runs each show the fault, had it come back.
    const bool slowed = testkit::env::get(testkit::to_os_string("LD_PRELOAD")).has_value();
    const int runs = slowed ? 30 : 100;
    std::atomic<bool> done{false};
    std::jthread sweeper([&done] {
        while (!done) {
            testkit::detail::end_leftovers();
        }
    });
    std::atomic<int> wrong{0};
    std::atomic<int> errors{0};
    {
        std::vector<std::jthread> runners;
        for (int thread = 0; thread < 3; ++thread) {
            runners.emplace_back([&] {
                for (int i = 0; i < runs; ++i) {
                    testkit::command cmd = testkit::command::found_in_path("sh");
                    cmd.arg("-c").arg("exit 3");
                    try {
                        wrong += cmd.run().status.code() == 3U ? 0 : 1;
                    } catch (const testkit::error&) {
                        ++errors;
                    }
                }
            });
        }
    }
    done = true;
    EXPECT_EQ(wrong, 0) << "statuses read as something else than exit status 3";
    EXPECT_EQ(errors, 0);
}

// What comes back to the run from its caller's processes is not a hook's leftover: here the
// caller's background job waits until the hook has started, then starts `sleep 300` in a subshell
// that ends at once, so that the sleep comes back to the run, its subreaper, while the hook still
// runs; the hook waits for that to have happened. The sleep is in the run's own session, where
// nothing that a hook started can be, and the run leaves it alone. Once the run has ended, it
// comes back to this process, whose own run of the caller then ends it and says so: had the run
// ended it, nothing would have been left for this one.
TEST(Containment, WhatComesBackFromTheCallerIsLeftAlone) {
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const fs::path pid_file = tmp.path() / "caller-pid";
    const fs::path hook_started = tmp.path() / "hook-pid";
    const fs::path came_back = tmp.path() / "came-back";
    testkit::command cmd = testkit::command::found_in_path("sh");
    // The caller's job gives up on the hook after 30 s, as every wait here has a deadline.
    cmd.arg("-c")
        .arg(R"({ i=0; while [ ! -s "$2" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done; )"
             R"(( sleep 300 </dev/null >/dev/null 2>&1 & echo $! >"$1" ); : >"$3"; } & )"
             R"(shift 3; exec "$0" "$@")")
        .arg_native(integration_path().native())
        .arg_native(pid_file.native())
        .arg_native(hook_started.native())
        .arg_native(came_back.native())
        .arg("--exact")
        .arg("emits_auto_pick_on_clean_startup");
    without_protocol_variables(cmd);
    cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
    cmd.set_env("HOOK_FIXTURE", script()
                                    .raw("pid-file=" + script::escape(hook_started.string()))
                                    .raw("await=" + script::escape(came_back.string()))
                                    .out(ENVELOPE)
                                    .text());
    const testkit::captured_output output = cmd.run();
    const std::vector<pid_t> pids = pids_in(pid_file);

    EXPECT_EQ(output.status.code(), 0U) << output.out << output.err;
    EXPECT_EQ(output.out.view().find("left 1 process running"), std::string_view::npos)
        << "the run took its caller's process for a hook's\n"
        << output.out;
    ASSERT_EQ(pids.size(), 1U);
    ASSERT_EQ(output.left.count, 1U) << "the run ended its caller's process";
    EXPECT_EQ(output.left.named.at(0).id, std::to_string(pids.front()));
}

// A hook runs without the run's controlling terminal. Here the run leads a session of its own
// with a pseudo-terminal as its controlling terminal, as at an interactive shell; a hook that
// opens the terminal learns at once that it has none, where in a background process group of the
// run's session it would be stopped (SIGTTIN) and the run would wait for ever.
TEST(Containment, AHookHasNoControllingTerminalEvenWhenTheRunHasOne) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << std::strerror(errno);
    const testkit::unique_handle terminal(master);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string pts = ::ptsname(master);

    // setsid -c makes its standard input, the terminal, the controlling terminal of the new
    // session; -w waits for the run, should setsid have to fork.
    testkit::command cmd = testkit::command::found_in_path("sh");
    cmd.arg("-c").arg(
        R"(exec setsid -w -c "$0" --show-output --exact emits_auto_pick_on_clean_startup <"$1")");
    cmd.arg_native(integration_path().native()).arg(pts);
    without_protocol_variables(cmd);
    cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
    cmd.set_env("HOOK_FIXTURE", script().raw("read-tty").out(ENVELOPE).text());
    const testkit::captured_output output = cmd.run();

    EXPECT_EQ(output.status.code(), 0U) << output.status.to_string() << "\n"
                                        << output.out << output.err;
    EXPECT_NE(output.out.view().find("no terminal: " + std::string(std::strerror(ENXIO))),
              std::string_view::npos)
        << output.out;
}

// A parent that ignores SIGCHLD hands that on to the run, which would let the kernel reap every
// hook before it could be waited for. The run takes the default back, and its tests pass.
TEST(Containment, ARunThatInheritsSigchldIgnoredStillWaitsForItsHooks) {
    // Perl (Debian's perl-base is essential) sets the disposition before its exec, which keeps
    // it; dash's `trap '' CHLD` would not, since it keeps SIGCHLD for its own children.
    testkit::command cmd = testkit::command::found_in_path("perl");
    cmd.arg("-e")
        .arg(R"($SIG{CHLD} = "IGNORE"; exec @ARGV or die "cannot run: $!")")
        .arg_native(integration_path().native());
    without_protocol_variables(cmd);
    cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
    cmd.set_env("HOOK_FIXTURE", support::conforming().text());
    const testkit::captured_output output = cmd.run();

    EXPECT_EQ(output.status.code(), 0U) << output.out << output.err;
    EXPECT_NE(output.out.view().find("test result: ok. 4 passed; 0 failed;"),
              std::string_view::npos)
        << output.out;
}

bool can_mount();
bool can_make_pid_namespace();

// A run never touches a process that it did not start. A process keeps its children across an
// exec, so the run may begin with children of its own: a shell's background job, or the reader
// of a process substitution that the report goes through. Here the hook leaves a daemon, so that
// the run has orphans to end; the children it had from the start are still there afterwards, and
// the report that went through the reader arrived whole.
TEST(Containment, ChildrenTheRunHadBeforeItsFirstHookAreLeftAlone) {
    struct existing_case {
        const char* label;
        const char* shell_line;  // $0: the run; $1: where the shell writes its child's id.
        bool outlives_the_run;   // The reader of the report ends with the run's output.
    };
    const existing_case cases[] = {
        {"a background job",
         R"(sleep 30 >/dev/null 2>&1 & echo $! >"$1"; exec "$0" --exact emits_auto_pick_on_clean_startup)",
         true},
        {"the reader of a process substitution",
         R"(exec > >(echo $BASHPID >"$1"; exec cat) 2>&1; exec "$0" --exact emits_auto_pick_on_clean_startup)",
         false},
    };
    for (const existing_case& c : cases) {
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        const fs::path pid_file = tmp.path() / "existing";
        const fs::path hook_pids = tmp.path() / "hook-pids";
        testkit::command cmd = testkit::command::found_in_path("bash");
        cmd.arg("-c").arg(c.shell_line).arg_native(integration_path().native());
        cmd.arg_native(pid_file.native());
        without_protocol_variables(cmd);
        cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
        cmd.set_env("HOOK_FIXTURE", script()
                                        .raw("pid-file=" + script::escape(hook_pids.string()))
                                        .raw("daemon=30")
                                        .out(ENVELOPE)
                                        .text());
        // What the run leaves goes to init meanwhile, not to this process, whose own end of the
        // command would otherwise end it. This process makes itself the reaper at its first
        // start of a child, which is why one is started first.
        // Nor is it put in a control group, which would end it with the command.
        testkit::command::found_in_path("true").run();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        const testkit::captured_output output = [&] {
            const support::scoped_control_groups outside(false);
            return cmd.run();
        }();
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);

        EXPECT_EQ(output.status.code(), 0U) << c.label << "\n" << output.out << output.err;
        EXPECT_NE(output.out.view().find("test result: ok. 1 passed;"), std::string_view::npos)
            << c.label << ": the report did not arrive whole\n"
            << output.out;
        ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); })) << c.label;
        const pid_t existing = static_cast<pid_t>(std::stol(read_file(pid_file)));
        if (c.outlives_the_run) {
            EXPECT_FALSE(has_ended(existing)) << c.label << ": the run killed it";
            ::kill(existing, SIGKILL);
        }
        const std::vector<pid_t> left = pids_in(hook_pids);
        ASSERT_EQ(left.size(), 2U) << c.label;
        EXPECT_TRUE(eventually([&] { return has_ended(left[1]); }))
            << c.label << ": the hook's daemon outlived the run";
    }
}

// `run`, a shell line in which "$0" is `integration` and "$1" the hook's program `tolv`, in a pid
// namespace of its own, after `prologue`, starting in `dir`. The namespace's first process then
// counts the copies of the hook's program that outlived the run, once the run has returned having
// reaped all it killed, prints "outlived the run: N" and exits with the run's status: what
// escaped the run ends with the namespace instead of forking on under init.
testkit::command counting_what_outlives(const fs::path& dir, std::string_view prologue,
                                        std::string_view run, const fs::path& integration,
                                        const fs::path& tolv) {
    testkit::command cmd = testkit::command::found_in_path("unshare");
    cmd.working_directory(dir);
    cmd.arg("--pid").arg("--fork").arg("--mount-proc").arg("sh").arg("-c");
    cmd.arg(std::string(prologue) + "\n" + std::string(run) + R"sh(
            status=$?
            left=0
            for p in /proc/[0-9]*; do
                if [ "$(readlink "$p/exe")" = "$1" ] && [ "$(cut -d' ' -f3 "$p/stat")" != Z ]; then
                    left=$((left + 1))
                fi
            done
            echo "outlived the run: $left"
            exit $status)sh");
    cmd.arg_native(integration.native()).arg_native(tolv.native());
    return cmd;
}

// What a hook leaves forking for ever does not outrun the run: a chain that moves to a new
// process in a new session every 5 ms, a swarm that forks as fast as the process limit lets it,
// one whose members continue one another, and a parent that waits in vfork. Each is stopped
// before it is killed, the run ends with the hook's verdict, and no copy of the hook's program is
// left. As `nobody` under a process limit, so that the swarm stays bounded whoever runs the test.
// tests/CMakeLists.txt names this test among the storms that CTest runs alone (TOLV_STORM_TESTS).
TEST(Containment, WhatAHookLeavesForkingIsStoppedAndEnded) {
#ifdef TOLV_SANITIZED
    GTEST_SKIP() << "a sanitized hook's leak check at exit needs a process of its own, which the "
                    "process limit that holds the swarm back refuses";
#endif
    if (::geteuid() != 0 || !support::can_run_as_nobody()) {
        GTEST_SKIP() << "needs root and setpriv, to run the swarm as nobody under a process limit";
    }
    if (!can_make_pid_namespace()) {
        GTEST_SKIP() << "needs a pid namespace with its own /proc, which needs a mount namespace "
                        "(not in a chroot)";
    }
    struct forking_case {
        const char* label;
        const char* action;
    };
    const forking_case forking[] = {
        {"a chain of new sessions", "chain=5"},
        {"a swarm held back by the process limit", "swarm=1"},
        // Each member continues its parent and its children (SIGCONT) after every fork: what is
        // not stopped yet undoes the stopping of what is.
        {"a swarm whose members continue one another", "resume-kin;swarm=1"},
        // A parent asleep in vfork(2) never shows as stopped; it forks no more all the same.
        {"a parent waiting in vfork", "vfork-wait"},
    };
    // Each with the hook in a control group of its own where the system allows one, and with
    // the sweep of orphans alone.
    struct row {
        forking_case forks;
        const char* control_groups;  // TESTKIT_CONTROL_GROUPS
    };
    std::vector<row> cases;
    for (const forking_case& f : forking) {
        cases.push_back({f, "1"});
        cases.push_back({f, "0"});
    }
    for (const auto& [forks, control_groups] : cases) {
        const std::string label =
            std::string(forks.label) + (*control_groups == '0' ? ", swept" : ", grouped");
        const forking_case c{label.c_str(), forks.action};
        const copies_for_nobody copies;
        const fs::path& tolv = copies.tolv;
        testkit::command cmd =
            counting_what_outlives(copies.tmp.path(), "",
                                   R"(setpriv --reuid=65534 --regid=65534 --clear-groups bash -c \
                'ulimit -u 40 && exec "$0" --exact emits_auto_pick_on_clean_startup' "$0")",
                                   copies.integration, tolv);
        without_protocol_variables(cmd);
        cmd.set_env_native("TEST_TMPDIR", copies.homes.native());
        cmd.set_env_native("TARGET_FILE_tolv", tolv.native());
        cmd.set_env("HOOK_FIXTURE", script().raw(c.action).raw("sleep=1").out(ENVELOPE).text());
        cmd.set_env("TESTKIT_CONTROL_GROUPS", control_groups);
        const testkit::captured_output output = cmd.run();

        EXPECT_EQ(output.status.code(), 0U) << c.label << "\n" << output.out << output.err;
        EXPECT_NE(output.out.view().find("outlived the run: 0\n"), std::string_view::npos)
            << c.label << "\n"
            << output.out;
    }
}

// A storm that fills the pid space, as root and without a process limit: a swarm that forks as
// fast as it can, and one whose members also continue one another. In a control group of its
// own, what the hook left is named and killed at once, however fast it forks: the run ends with
// the hook's verdict and a remark on what it ended, and nothing outlives it. In a pid namespace
// whose pid_max is 600, so that the storm fills that and not the machine's.
// tests/CMakeLists.txt names this test among the storms that CTest runs alone (TOLV_STORM_TESTS).
TEST(Containment, AStormThatFillsThePidSpaceEndsWithItsControlGroup) {
#ifdef TOLV_SANITIZED
    GTEST_SKIP() << "a sanitized hook's leak check at exit needs a process of its own, which the "
                    "full pid space refuses";
#endif
    if (::geteuid() != 0 || !can_make_pid_namespace()) {
        GTEST_SKIP() << "needs root and a pid namespace with its own /proc";
    }
    if (!testkit::control_groups_work()) {
        GTEST_SKIP() << "needs a control group per hook (cgroup v2, writable here)";
    }
    struct storm_case {
        const char* label;
        const char* action;
    };
    const storm_case cases[] = {
        {"a fork storm", "swarm=0"},
        {"a storm whose members continue one another", "resume-kin;swarm=0"},
    };
    for (const storm_case& c : cases) {
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        const fs::path tolv = tmp.path() / "tolv";
        fs::copy_file(fixture_path(), tolv);
        // The pid limit of a namespace of its own is Linux 6.14's (pid_namespaces(7)); where the
        // write fails, the test is skipped rather than run against the machine's limit.
        testkit::command cmd = counting_what_outlives(
            tmp.path(), "echo 600 >/proc/sys/kernel/pid_max 2>/dev/null || exit 77",
            R"("$0" --exact emits_auto_pick_on_clean_startup)", integration_path(), tolv);
        without_protocol_variables(cmd);
        cmd.set_env_native("TEST_TMPDIR", tmp.path().native());
        cmd.set_env_native("TARGET_FILE_tolv", tolv.native());
        cmd.set_env("HOOK_FIXTURE", script().raw(c.action).raw("sleep=1").out(ENVELOPE).text());
        const testkit::captured_output output = cmd.run();
        if (output.status.code() == 77U) {
            GTEST_SKIP() << "a pid namespace here has no pid limit of its own (Linux 6.14)";
        }

        EXPECT_EQ(output.status.code(), 0U) << c.label << "\n" << output.out << output.err;
        EXPECT_NE(output.out.view().find("emits_auto_pick_on_clean_startup ... ok (left "),
                  std::string_view::npos)
            << c.label << ": no leftovers were reported\n"
            << output.out;
        EXPECT_NE(output.out.view().find("outlived the run: 0\n"), std::string_view::npos)
            << c.label << "\n"
            << output.out;
    }
}

// A hook running as root may make control groups below its own and move what it starts into
// them. The kill of its group reaches them there, and the report names and counts them as well,
// however deep they went. The process that moves tells the hook once it has, so that it is never
// still in the hook's own group when that is ended. Each case runs a few times: the sweep of
// orphans that follows the group now and then meets the process before it has quite ended, and a
// report that named it only then would name it by chance.
TEST(Containment, WhatAHookMovesBelowItsControlGroupIsNamedAndCounted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to move a process between control groups";
    }
    if (!testkit::control_groups_work()) {
        GTEST_SKIP() << "needs a control group per hook (cgroup v2, writable here)";
    }
    struct subgroup_case {
        const char* label;
        const char* moves;  // The fixture's actions that move the process down.
    };
    const subgroup_case cases[] = {
        {"a group below the hook's", "subgroup"},
        {"a group two below the hook's", "subgroup;subgroup"},
    };
    constexpr int runs = 3;
    for (const subgroup_case& c : cases) {
        for (int run = 0; run < runs; ++run) {
            const testkit::temp_dir tmp = testkit::temp_dir::create();
            const fs::path pid_file = tmp.path() / "pids";
            const fs::path moved = tmp.path() / "moved";
            const script hook = script()
                                    .raw("pid-file=" + script::escape(pid_file.string()))
                                    .leave(script()
                                               .raw("stdin=ignore")
                                               .raw("null-out")
                                               .raw("null-err")
                                               .raw(c.moves)
                                               .raw("try-write=" + script::escape(moved.string()))
                                               .raw("sleep=30"))
                                    .raw("await=" + script::escape(moved.string()));
            const testkit::captured_output output = fixture(hook.text()).run();
            const std::string label = std::string(c.label) + ", run " + std::to_string(run + 1);

            EXPECT_EQ(output.status.code(), 0U) << label << "\n" << output.out << output.err;
            const std::vector<pid_t> pids = pids_in(pid_file);
            ASSERT_EQ(pids.size(), 2U) << label << ": the hook and the one process it left";
            EXPECT_EQ(output.left.count, 1U) << label;
            ASSERT_EQ(output.left.named.size(), 1U) << label;
            EXPECT_EQ(output.left.named[0].id, std::to_string(pids[1])) << label;
            EXPECT_NE(output.left.named[0].command_line.find("hook_fixture"), std::string::npos)
                << label << ": " << output.left.named[0].command_line;
            EXPECT_TRUE(eventually([&] { return is_gone(pids[1]); }))
                << label << ": the process outlived the run";
        }
    }
}

// The control group of this process as /proc/self/cgroup names it: the path after "0::".
std::string own_group_name() {
    std::ifstream groups("/proc/self/cgroup");
    std::string group;
    for (std::string line; std::getline(groups, line);) {
        if (line.starts_with("0::")) {
            group = line.substr(3);
        }
    }
    return group;
}

// The directory of this process's control group, under the cgroup2 mount that
// /proc/self/mountinfo shows (proc(5)); empty where there is none. Paths with blanks, which
// mountinfo escapes, are not expected here.
fs::path own_group_directory() {
    const std::string group = own_group_name();
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; !group.empty() && std::getline(mounts, line);) {
        std::vector<std::string> fields;
        for (std::size_t start = 0; start <= line.size();) {
            const std::size_t end = std::min(line.find(' ', start), line.size());
            fields.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        const auto separator = std::ranges::find(fields, "-");
        if (fields.size() < 5 || separator == fields.end() || separator + 1 == fields.end() ||
            *(separator + 1) != "cgroup2" || !group.starts_with(fields[3])) {
            continue;
        }
        return fields[4] + group.substr(fields[3] == "/" ? 0 : fields[3].size());
    }
    return {};
}

// The value of the line "`key`=..." of `text`; empty where there is none.
std::string line_value(std::string_view text, std::string_view key) {
    const std::string start = std::string(key) + '=';
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        if (line.starts_with(start)) {
            return std::string(line.substr(start.size()));
        }
        at = end + 1;
    }
    return {};
}

// Set in a process of the test binary that runs one test again on its own (see `rerun_alone`).
constexpr std::string_view rerun_marker = "TOLV_CONTAINMENT_RERUN";

bool in_rerun() {
    return testkit::env::get(testkit::to_os_string(rerun_marker)).has_value();
}

// Runs the running test again, alone, in a new process of the test binary with `variables` set,
// and checks that it passed there; skips this one where it was skipped there. A run that hangs
// (a process that froze itself) is killed after two minutes rather than holding up the suite.
void rerun_alone(const std::vector<std::pair<std::string, std::string>>& variables) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    testkit::command cmd = testkit::command::found_in_path("timeout");
    cmd.arg("--signal=KILL").arg("120").arg(fs::read_symlink("/proc/self/exe").string());
    cmd.arg("--gtest_filter=" + std::string(test->test_suite_name()) + '.' + test->name());
    for (const char* sharding :
         {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_OUTPUT", "XML_OUTPUT_FILE"}) {
        cmd.remove_env(sharding);
    }
    cmd.set_env(rerun_marker, "1");
    for (const auto& [name, value] : variables) {
        cmd.set_env(name, value);
    }
    const testkit::captured_output rerun = cmd.run();
    if (rerun.out.view().find("[  SKIPPED ] 1 test") != std::string_view::npos) {
        GTEST_SKIP() << "skipped in a process of its own:\n" << rerun.out;
    }
    EXPECT_EQ(rerun.status.code(), 0U) << rerun.out << rerun.err;
    EXPECT_NE(rerun.out.view().find("[  PASSED  ] 1 test"), std::string_view::npos) << rerun.out;
    EXPECT_EQ(rerun.err.view().find("control groups for hooks are off"), std::string_view::npos)
        << rerun.err;
}

bool hooks_get_groups() {
    return testkit::use_control_groups() && testkit::control_groups_work();
}

// A hook that forks as it starts, before it has even read its input, has its child in its own
// control group: the hook is born in its group, rather than moved there once started. Where the
// build made it, the test runs again in a process whose every move of a process into a group
// (an open of cgroup.procs) waits 200 ms first, which would leave the child outside a group that
// the hook entered only after its start.
TEST(Containment, WhatAHookForksAtOnceIsInItsControlGroup) {
    if (!hooks_get_groups()) {
        GTEST_SKIP() << "needs a control group per hook (cgroup v2, writable here)";
    }
#ifdef SLOW_GROUP_PRELOAD
    if (!in_rerun()) {
        rerun_alone({{"LD_PRELOAD", SLOW_GROUP_PRELOAD}});
    }
#endif
    const testkit::captured_output output =
        fixture(script().raw("fork-first").raw("print-groups").text()).run();
    if (testkit::detail::starts_into_groups_refused()) {
        GTEST_SKIP() << "this system refuses to start a child in a control group (clone3)";
    }
    ASSERT_EQ(output.status.code(), 0U) << output.out << output.err;
    const std::string hook_group = line_value(output.out.view(), "hook-group");
    EXPECT_NE(hook_group.find("/testkit-"), std::string::npos) << output.out;
    EXPECT_NE(hook_group, own_group_name());
    EXPECT_EQ(line_value(output.out.view(), "child-group"), hook_group) << output.out;
}

// A hook that left nothing costs the run one look at its control group and the group's removal:
// no process group stopped or killed, no list of members or of children read, no kill written.
TEST(Containment, AHookThatLeftNothingCostsOneLookAndTheRemovalOfItsGroup) {
    if (!hooks_get_groups()) {
        GTEST_SKIP() << "needs a control group per hook (cgroup v2, writable here)";
    }
    using testkit::detail::counted_operation;
    struct expected_count {
        counted_operation operation;
        const char* label;
        unsigned long count;
    };
    const expected_count expected[] = {
        {counted_operation::events_read, "reads of cgroup.events", 1},
        {counted_operation::removal, "removals of the group", 1},
        {counted_operation::freeze, "writes of cgroup.freeze", 0},
        {counted_operation::kill_write, "writes of cgroup.kill", 0},
        {counted_operation::listing, "lists of a group's members", 0},
        {counted_operation::group_signal, "signals to the hook's process group", 0},
        {counted_operation::child_listing, "lists of the run's children", 0},
    };
    // The first start of the process lists the children it had before (see `adopt_orphans`),
    // once; that is done before the counts are taken.
    ASSERT_EQ(fixture("").run().status.code(), 0U);
    std::vector<unsigned long> before;
    for (const expected_count& e : expected) {
        before.push_back(testkit::detail::operations_counted(e.operation));
    }
    const testkit::captured_output output = fixture(script().raw("out=done").text()).run();
    if (testkit::detail::starts_into_groups_refused()) {
        GTEST_SKIP() << "this system refuses to start a child in a control group (clone3)";
    }
    ASSERT_EQ(output.status.code(), 0U) << output.out << output.err;
    ASSERT_EQ(output.out.view(), "done");
    EXPECT_EQ(output.left.count, 0U);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(testkit::detail::operations_counted(expected[i].operation) - before[i],
                  expected[i].count)
            << expected[i].label;
    }
}

// A run killed before it could remove its groups leaves them under names that a later run with
// the same process id in the same pid namespace would make: that run keeps its groups. An empty
// one it removes and makes anew; one with a member, or with a group below it, it leaves alone and
// takes the next name. In a process of its own, whose names start at the first.
TEST(Containment, GroupsThatAKilledRunLeftUnderTheRunsNamesKeepTheGroupsOn) {
    if (!hooks_get_groups()) {
        GTEST_SKIP() << "needs a control group per hook (cgroup v2, writable here)";
    }
    if (!in_rerun()) {
        rerun_alone({});
        return;
    }
    struct stat space {};
    ASSERT_EQ(::stat("/proc/self/ns/pid", &space), 0);
    const std::string prefix =
        "testkit-" + std::to_string(space.st_ino) + '-' + std::to_string(::getpid()) + '-';
    const fs::path parent = own_group_directory();
    ASSERT_FALSE(parent.empty());
    // The first name empty; the second with a member, a child of this test; the third with an
    // empty group below it.
    for (const char* name : {"1", "2", "3", "3/below"}) {
        ASSERT_TRUE(fs::create_directory(parent / (prefix + name))) << name;
    }
    const pid_t member = ::fork();
    ASSERT_GE(member, 0);
    if (member == 0) {
        while (true) {
            ::pause();
        }
    }
    {
        std::ofstream procs(parent / (prefix + "2") / "cgroup.procs");
        procs << member << std::flush;
        EXPECT_TRUE(procs) << "cannot move a process into " << prefix << "2";
    }
    struct run_case {
        const char* label;
        const char* name;  // The group the hook gets, after the prefix.
    };
    const run_case runs[] = {
        {"the empty group, made anew", "1"},
        {"the next name that is free", "4"},
    };
    for (const run_case& r : runs) {
        const testkit::captured_output output =
            fixture(script().raw("fork-first").raw("print-groups").text()).run();
        if (testkit::detail::starts_into_groups_refused()) {
            break;  // The groups are made all the same, and the names are what is tested.
        }
        EXPECT_EQ(output.status.code(), 0U) << r.label << '\n' << output.out << output.err;
        EXPECT_TRUE(line_value(output.out.view(), "hook-group").ends_with('/' + prefix + r.name))
            << r.label << '\n'
            << output.out;
    }
    std::string members;
    EXPECT_TRUE(std::ifstream(parent / (prefix + "2") / "cgroup.procs") >> members);
    EXPECT_EQ(members, std::to_string(member)) << "a group in use was emptied";
    EXPECT_TRUE(fs::exists(parent / (prefix + "3") / "below"));
    ::kill(member, SIGKILL);
    ::waitpid(member, nullptr, 0);
    for (const char* name : {"3/below", "3", "2"}) {
        EXPECT_EQ(::rmdir((parent / (prefix + name)).c_str()), 0)
            << name << ": " << std::strerror(errno);
    }
}

// A hook running as root may move its parent, the test process, into its own control group. The
// test process never freezes, kills or waits on a group that holds itself: it moves itself back
// to its own group, and the hook's test fails with a message that says what the hook did. In a
// process of its own, since the fault would freeze or kill the process that makes it.
TEST(Containment, AHookThatMovesTheTestProcessIntoItsGroupFailsItsTest) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to move a process between control groups";
    }
    if (!hooks_get_groups()) {
        GTEST_SKIP() << "needs a control group per hook (cgroup v2, writable here)";
    }
    if (!in_rerun()) {
        rerun_alone({});
        return;
    }
    const std::string before = own_group_name();
    try {
        const testkit::captured_output output =
            fixture(script().raw("move-parent").raw("out=moved").text()).run();
        ADD_FAILURE() << "the run ended as if nothing had happened\n" << output.out << output.err;
    } catch (const testkit::error& e) {
        EXPECT_NE(std::string_view(e.what()).find("the hook moved the test process into its "
                                                  "control group"),
                  std::string_view::npos)
            << e.what();
    }
    EXPECT_EQ(own_group_name(), before);
}

// Without control groups the sweep of orphans alone ends what a hook left, round by round: what it
// found below an orphan is named and killed with it, and comes back to the run as its parent dies,
// to be listed again in the next round when it has not quite ended by then. Each process is named
// and counted once all the same. Here the hook leaves a parent that waits in vfork with its child,
// or a background process with one of its own; it goes on once both are there. The process below
// holds 128 MiB, which it takes a while to give back when it is killed, so that it is still ending
// when the next round lists it; each case runs a few times all the same.
TEST(Containment, TheSweepNamesAndCountsEachLeftoverOnce) {
    const support::scoped_control_groups swept(false);
    struct nested_case {
        const char* label;
        // What the hook does to leave them; `marker`: a file that the hook may wait for.
        script (*leaves)(const std::string& marker);
    };
    const nested_case cases[] = {
        // The child of vfork runs on its parent's memory, which the hook's fork handed down.
        {"a parent waiting in vfork, and its child",
         [](const std::string&) { return script().raw("hold=128").raw("vfork-wait"); }},
        {"a background process, and its own",
         [](const std::string& marker) {
             const script streams_let_go =
                 script().raw("stdin=ignore").raw("null-out").raw("null-err");
             return script()
                 .leave(script(streams_let_go)
                            .leave(script(streams_let_go)
                                       .raw("hold=128")
                                       .raw("try-write=" + script::escape(marker))
                                       .raw("sleep=30"))
                            .raw("sleep=30"))
                 .raw("await=" + script::escape(marker));
         }},
    };
    constexpr int runs = 3;
    for (const nested_case& c : cases) {
        for (int run = 0; run < runs; ++run) {
            const testkit::temp_dir tmp = testkit::temp_dir::create();
            const fs::path pid_file = tmp.path() / "pids";
            script hook = script().raw("pid-file=" + script::escape(pid_file.string()));
            hook.raw(c.leaves((tmp.path() / "both-there").string()).text());
            const testkit::captured_output output = fixture(hook.text()).run();
            const std::string label = std::string(c.label) + ", run " + std::to_string(run + 1);

            EXPECT_EQ(output.status.code(), 0U) << label << "\n" << output.out << output.err;
            EXPECT_EQ(output.left.count, 2U) << label;
            ASSERT_EQ(output.left.named.size(), 2U) << label;
            EXPECT_NE(output.left.named[0].id, output.left.named[1].id) << label;
            // The pid file has the hook's id, then that of the process it left; what that one
            // started writes none.
            const std::vector<pid_t> pids = pids_in(pid_file);
            ASSERT_EQ(pids.size(), 2U) << label;
            EXPECT_TRUE(std::ranges::any_of(output.left.named, [&](const auto& named) {
                return named.id == std::to_string(pids[1]);
            })) << label;
            for (const auto& named : output.left.named) {
                const pid_t pid = static_cast<pid_t>(std::stol(named.id));
                EXPECT_TRUE(eventually([&] { return is_gone(pid); }))
                    << label << ": process " << pid << " outlived the run";
            }
        }
    }
}

#ifdef STARVED_LISTING_PRELOAD
// What the hook of the test below left, as its run said it, and where the hook wrote its own id
// and its daemon's, for the checks after the harness's run.
std::optional<testkit::ended_processes> starved_hook_left;
fs::path starved_hook_pids;

testkit::test_result runs_a_hook_that_leaves_a_daemon() {
    const testkit::temp_dir home = testkit::temp_dir::create();
    testkit::command cmd = auto_pick::tolv_cmd(home.path());
    // Only the run's own listing runs out of memory.
    cmd.remove_env("LD_PRELOAD");
    starved_hook_left = auto_pick::run_hook(std::move(cmd)).left;
    return testkit::test_result::success();
}
#endif

// Listing what a hook left needs memory. When it runs out, the run says so on the test's line and
// in its summary, after what it ended all the same (here by the hook's control group): it never
// takes a failed listing for nothing left. The hook leaves a daemon, which without a control
// group the run cannot end then, and this process ends. In a process of its own, this program
// again, into which a library is preloaded that makes the first allocation after each listing of
// the process's own children fail (tests/hooks/starved_listing_linux.cpp).
TEST(Containment, AListingThatRunsOutOfMemoryIsSaidAndNotTakenForNothingLeft) {
#ifndef STARVED_LISTING_PRELOAD
    GTEST_SKIP() << "needs the library that starves the listing, which only a Linux build without "
                    "sanitizers makes";
#else
    constexpr std::string_view again = "TOLV_STARVED_LISTING_PRELOADED";
    if (!testkit::env::get(testkit::to_os_string(again))) {
        testkit::command cmd(std::filesystem::read_symlink("/proc/self/exe"));
        cmd.arg(
            "--gtest_filter=Containment."
            "AListingThatRunsOutOfMemoryIsSaidAndNotTakenForNothingLeft");
        for (const char* sharding :
             {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_OUTPUT", "XML_OUTPUT_FILE"}) {
            cmd.remove_env(sharding);
        }
        cmd.set_env("LD_PRELOAD", STARVED_LISTING_PRELOAD).set_env(again, "1");
        const testkit::captured_output preloaded = cmd.run();
        EXPECT_EQ(preloaded.status.code(), 0U) << preloaded.out << preloaded.err;
        EXPECT_NE(preloaded.out.view().find("[  PASSED  ] 1 test"), std::string_view::npos)
            << preloaded.out;
        return;
    }
    struct starved_case {
        const char* label;
        bool control_groups;
        std::size_t ended;   // What the run says it ended.
        std::string remark;  // The test's remark on its line in the report.
    };
    const starved_case cases[] = {
        {"in a control group", true, 1,
         "left 1 process running; ended; could not list what was left: out of memory"},
        {"without control groups", false, 0, "could not list what was left: out of memory"},
    };
    for (const starved_case& c : cases) {
        if (c.control_groups && !testkit::control_groups_work()) {
            std::cout << "skipped: " << c.label << ": no control group per hook here\n";
            continue;
        }
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        starved_hook_pids = tmp.path() / "pids";
        starved_hook_left.reset();
        const fixture_as_tolv tolv(
            script()
                .raw("pid-file=" + script::escape(starved_hook_pids.string()))
                .raw("daemon=30")
                .out(ENVELOPE));
        testkit::harness_environment environment;
        environment.without_control_groups = !c.control_groups;
        const testkit::test_descriptor tests[] = {
            make_test("leaves_a_daemon", runs_a_hook_that_leaves_a_daemon)};
        const run_output result = run(tests, {"--test-threads", "1"}, environment);
        // The daemon came back to this process, its reaper, whether the run ended it or not.
        const std::vector<pid_t> pids = pids_in(starved_hook_pids);
        if (pids.size() == 2) {
            ::kill(pids[1], SIGKILL);
            ::waitpid(pids[1], nullptr, 0);
        }

        EXPECT_EQ(result.status, 0) << c.label << "\n" << result.out << result.err;
        EXPECT_NE(result.out.find("test leaves_a_daemon ... ok (" + c.remark + ")\n"),
                  std::string::npos)
            << c.label << "\n"
            << result.out;
        EXPECT_NE(
            result.out.find("; 1 hook's leftovers could not all be listed or ended; finished in "),
            std::string::npos)
            << c.label << "\n"
            << result.out;
        ASSERT_EQ(pids.size(), 2U) << c.label << ": the hook and its daemon";
        ASSERT_TRUE(starved_hook_left) << c.label;
        EXPECT_EQ(starved_hook_left->count, c.ended) << c.label;
        ASSERT_TRUE(starved_hook_left->failure) << c.label;
        EXPECT_EQ(starved_hook_left->failure->failed, testkit::leftover_failure::step::listing)
            << c.label;
        EXPECT_EQ(starved_hook_left->failure->reason, "out of memory") << c.label;
    }
#endif
}

// Without /proc an unnamed file cannot be given its name (that goes through /proc/self/fd), so the
// JUnit report is written under a hidden name and renamed instead: it arrives, and the run passes.
TEST(JunitReport, IsWrittenWhereThereIsNoProc) {
    if (!can_mount()) {
        GTEST_SKIP() << "needs root, and mounts in a mount namespace of its own";
    }
#ifdef TOLV_SANITIZED
    GTEST_SKIP() << "the sanitizers' leak check cannot run without /proc";
#endif
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const fs::path report = tmp.path() / "report.xml";
    testkit::command cmd = testkit::command::found_in_path("unshare");
    cmd.arg("--mount").arg("--propagation").arg("private").arg("sh").arg("-c");
    cmd.arg(
        R"(umount -l /proc && exec "$0" --junit "$1" --exact emits_auto_pick_on_clean_startup)");
    cmd.arg_native(integration_path().native()).arg_native(report.native());
    without_protocol_variables(cmd);
    cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
    cmd.set_env("HOOK_FIXTURE", support::conforming().text());
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.status.code(), 0U) << output.out << output.err;
    EXPECT_NE(read_file(report).find("<testcase name=\"emits_auto_pick_on_clean_startup\""),
              std::string::npos)
        << output.err;
    EXPECT_EQ(entries_in(tmp.path()), 1U) << "a hidden partial file was left beside the report";
}

// Where the run cannot list its children (no /proc, or a /proc that shows another pid
// namespace, whose numbers would lead to strangers), it says so once and ends what it still can:
// the hook's process group. It neither waits for nor signals anything else. As root, in
// namespaces of its own, so that nothing of the machine's is involved.
TEST(Containment, ARunThatCannotSeeItsChildrenSaysSoAndStillEnds) {
    if (!can_mount()) {
        GTEST_SKIP() << "needs root, and mounts in a mount namespace of its own";
    }
    struct blind_case {
        const char* label;
        const char* shell_line;  // $0: the run.
        bool without_proc;       // The sanitizers' leak check cannot run there.
        // What the hook leaves besides its envelope, and what the run then says: output held
        // open fails the test, since the capture was not whole, and names no holder here.
        const char* leftovers = "daemon=1;grandchild=30";
        const char* complaint = "held open 0.5 s later by a process that this run cannot see";
    };
    const blind_case cases[] = {
        {"a /proc of another pid namespace",
         R"(exec unshare --pid --fork "$0" --exact emits_auto_pick_on_clean_startup --held-output-limit 0.5)",
         false},
        {"no /proc",
         R"(exec unshare --mount --propagation private sh -c 'umount -l /proc && exec "$0" --exact emits_auto_pick_on_clean_startup --held-output-limit 0.5' "$0")",
         true},
        // The run cannot end it, so it does not wait for the end of the hook's output for ever.
        // (A run that did is killed after a minute.)
        {"no /proc, and a process outside the hook's group that holds its output",
         R"(exec timeout -s KILL 60 unshare --mount --propagation private sh -c 'umount -l /proc && exec "$0" --exact emits_auto_pick_on_clean_startup --held-output-limit 0.5' "$0")",
         true, "new-session;grandchild=30", "still holds its standard streams"},
    };
#ifdef TOLV_SANITIZED
    constexpr bool sanitized = true;
#else
    constexpr bool sanitized = false;
#endif
    for (const blind_case& c : cases) {
        if (sanitized && c.without_proc) {
            continue;
        }
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        const fs::path homes = tmp.path() / "homes";
        const fs::path pid_file = tmp.path() / "pids";
        fs::create_directory(homes);
        testkit::command cmd = testkit::command::found_in_path("sh");
        cmd.arg("-c").arg(c.shell_line).arg_native(integration_path().native());
        without_protocol_variables(cmd);
        cmd.set_env_native("TEST_TMPDIR", homes.native());
        cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
        cmd.set_env("HOOK_FIXTURE", script()
                                        .raw("pid-file=" + script::escape(pid_file.string()))
                                        .raw(c.leftovers)
                                        .out(ENVELOPE)
                                        .text());
        const testkit::captured_output output = cmd.run();
        // What the run could not end: only where it sees the same ids as this process.
        const std::vector<pid_t> left = pids_in(pid_file);
        if (left.size() == 2 && !has_ended(left[1])) {
            ::kill(left[1], SIGKILL);
        }

        EXPECT_EQ(output.status.code(), 101U) << c.label << "\n" << output.out << output.err;
        EXPECT_NE(output.out.view().find(c.complaint), std::string_view::npos) << c.label << "\n"
                                                                               << output.out;
        const std::string warning = "warning: cannot list this process's children";
        const std::size_t first = output.err.view().find(warning);
        EXPECT_NE(first, std::string_view::npos) << c.label << "\n" << output.err;
        EXPECT_EQ(output.err.view().find(warning, first + 1), std::string_view::npos)
            << c.label << ": said more than once\n"
            << output.err;
        EXPECT_EQ(output.out.view().find("grandchild done"), std::string_view::npos)
            << c.label << ": the run waited for the hook's process group\n"
            << output.out;
    }
}

// A process outside the run that traces what a hook left, and never waits for it, keeps its end
// from being handed back to the run. The run kills it all the same, and neither waits for it
// for ever nor counts it as a survivor. Here this process is that tracer: it attaches to the
// hook's background process before the hook ends, and lets go of it only once the run has
// returned, or once it has waited a minute for that.
TEST(Containment, ALeftoverHeldByAnOutsideTracerDoesNotHoldUpTheRun) {
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const fs::path homes = tmp.path() / "homes";
    const fs::path pid_file = tmp.path() / "pids";
    const fs::path attached = tmp.path() / "attached";
    fs::create_directory(homes);
    // The background process lets go of the hook's output, so that only its end is waited for.
    testkit::command cmd = integration_with_hook(
        script()
            .raw("pid-file=" + script::escape(pid_file.string()))
            .leave(script().raw("stdin=ignore").raw("null-out").raw("null-err").raw("sleep=30"))
            .raw("await=" + script::escape(attached.string()))
            .out(ENVELOPE));
    cmd.arg("--exact").arg("emits_auto_pick_on_clean_startup");
    cmd.set_env_native("TEST_TMPDIR", homes.native());
    std::promise<testkit::captured_output> promised;
    std::future<testkit::captured_output> output = promised.get_future();
    std::thread run([&] {
        try {
            promised.set_value(cmd.run());
        } catch (...) {
            promised.set_exception(std::current_exception());
        }
    });
    std::vector<pid_t> pids;
    ASSERT_TRUE(eventually([&] { return (pids = pids_in(pid_file)).size() == 2; }));
    const pid_t tracee = pids[1];
    // Attached to only once it has let go of the hook's output: a tracer stops it at once.
    const auto on_null = [&](int fd) {
        std::error_code ignored;
        return fs::read_symlink("/proc/" + std::to_string(tracee) + "/fd/" + std::to_string(fd),
                                ignored) == "/dev/null";
    };
    ASSERT_TRUE(eventually([&] { return on_null(1) && on_null(2); }));
    const bool traced = ::ptrace(PTRACE_ATTACH, tracee, nullptr, nullptr) == 0;
    std::ofstream(attached).close();
    const bool returned = output.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (traced) {
        // Lets go of it: the tracer's wait hands a tracee that has ended back to its parent.
        ::waitpid(tracee, nullptr, __WALL);
    }
    run.join();

    ASSERT_TRUE(traced) << std::strerror(errno);
    EXPECT_TRUE(returned) << "the run waited for a process that an outside tracer holds";
    const testkit::captured_output result = output.get();
    EXPECT_EQ(result.status.code(), 0U) << result.out << result.err;
    EXPECT_TRUE(eventually([&] { return has_ended(tracee); }))
        << "the traced process outlived the run";
}

// Under a file size limit, a report that grows past it fails to be written and the run says so;
// the signal that the limit raises does not end the run silently, leaving its hook and home.
TEST(Faults, AReportPastTheFileSizeLimitIsAnErrorNotADeath) {
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const fs::path homes = tmp.path() / "homes";
    fs::create_directory(homes);
    testkit::command cmd = testkit::command::found_in_path("sh");
    cmd.arg("-c")
        .arg(
            R"(ulimit -f 64 && exec "$0" --show-output --junit "$1" --exact emits_auto_pick_on_clean_startup)")
        .arg_native(integration_path().native())
        .arg_native((tmp.path() / "junit.xml").native());
    without_protocol_variables(cmd);
    cmd.set_env_native("TEST_TMPDIR", homes.native());
    cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
    // A failing test, whose message holds the hook's megabyte of output.
    cmd.set_env("HOOK_FIXTURE", script().raw("bulk-out=1").text());
    const testkit::captured_output output = cmd.run();

    EXPECT_EQ(output.status.code(), 101U) << output.status.to_string() << "\n" << output.err;
    EXPECT_NE(output.err.view().find(std::strerror(EFBIG)), std::string_view::npos) << output.err;
    EXPECT_EQ(entries_in(homes), 0U) << "a temporary home was left behind";
}

// Whether this process may mount file systems in a mount namespace of its own (root, outside a
// sandbox that forbids it). Checked once.
bool can_mount() {
    static const bool can = [] {
        if (::geteuid() != 0) {
            return false;
        }
        testkit::command probe = testkit::command::found_in_path("unshare");
        probe.arg("--mount")
            .arg("--propagation")
            .arg("private")
            .arg("sh")
            .arg("-c")
            .arg("mount -t tmpfs none /mnt");
        try {
            return probe.run().status.success();
        } catch (const testkit::error&) {
            return false;
        }
    }();
    return can;
}

// Whether this process may make a pid namespace with a /proc of its own, as the tests that
// count what outlived a run do: root, and a mount namespace for the new /proc, which a chroot
// refuses ("cannot change root filesystem propagation"). Tried once, exactly so.
bool can_make_pid_namespace() {
    static const bool can = [] {
        if (::geteuid() != 0) {
            return false;
        }
        testkit::command probe = testkit::command::found_in_path("unshare");
        probe.arg("--pid").arg("--fork").arg("--mount-proc").arg("true");
        try {
            return probe.run().status.success();
        } catch (const testkit::error&) {
            return false;
        }
    }();
    return can;
}

// Whether this process may make a file immutable (CAP_LINUX_IMMUTABLE, which a sandbox's user
// namespace lacks even for its root) on the file system of the temporary directory. Checked once.
bool can_make_immutable() {
    static const bool can = [] {
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        const fs::path file = tmp.path() / "probe";
        std::ofstream(file) << "";
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
            return false;
        }
        const int with_immutable = flags | FS_IMMUTABLE_FL;
        const bool set = ::ioctl(fd, FS_IOC_SETFLAGS, &with_immutable) == 0;
        if (set) {
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
        return set;
    }();
    return can;
}

// The removal of a home never enters another mount, nor gives up on a directory because one
// entry in it cannot go. As root, a hook binds a directory from outside into its home, or mounts
// a tmpfs there, or makes one of a hundred files immutable. The bound directory and the tmpfs keep
// their files, the immutable file stays with what leads to it and nothing else, the run warns
// once that the home could not be removed, and the test's outcome is the hook's. Each run has a
// mount namespace of its own, so its mounts end with it; the shell then lists what is left of the
// homes, inside the tmpfs too, while the mounts are still there.
TEST(Faults, TheRemovalOfAHomeLeavesMountsAndWhatCannotGoAndTakesTheRest) {
    if (!can_mount()) {
        GTEST_SKIP() << "needs root, and mounts in a mount namespace of its own";
    }
    struct mount_case {
        const char* label;
        std::string action;
        std::vector<std::string> left;  // What stays in the home, sorted.
        bool needs_immutable = false;
    };
    const testkit::temp_dir outside = testkit::temp_dir::create();
    std::ofstream(outside.path() / "precious") << "keep";
    const mount_case cases[] = {
        {"a directory bound from outside",
         "bind=" + script::escape(outside.path().string()),
         {"bound", "bound/precious"}},
        {"a tmpfs", "tmpfs=scratch", {"scratch", "scratch/kept"}},
        {"an immutable file among a hundred", "immutable=stuck", {"stuck"}, true},
    };
    for (const mount_case& c : cases) {
        if (c.needs_immutable && !can_make_immutable()) {
            std::cout << "skipped: " << c.label << ": files cannot be made immutable here\n";
            continue;
        }
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        const fs::path homes = tmp.path() / "homes";
        fs::create_directory(homes);
        testkit::command cmd = testkit::command::found_in_path("unshare");
        cmd.arg("--mount")
            .arg("--propagation")
            .arg("private")
            .arg("sh")
            .arg("-c")
            .arg(R"("$0" --exact emits_auto_pick_on_clean_startup; echo "status=$?"; )"
                 R"(cd "$TEST_TMPDIR"/.tmp* && find . -mindepth 1 | sort)");
        cmd.arg_native(integration_path().native());
        without_protocol_variables(cmd);
        cmd.set_env_native("TEST_TMPDIR", homes.native());
        cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
        cmd.set_env("HOOK_FIXTURE",
                    script().raw("files=50").raw(c.action).raw("files=100").out(ENVELOPE).text());
        const testkit::captured_output output = cmd.run();

        std::string expected = "status=0\n";
        for (const std::string& entry : c.left) {
            expected += "./" + entry + "\n";
        }
        const std::string_view out = output.out.view();
        EXPECT_EQ(out.substr(std::min(out.size(), out.find("status="))), expected)
            << c.label << "\n"
            << output.out << output.err;
        EXPECT_NE(output.err.view().find("warning: cannot remove temporary directory"),
                  std::string_view::npos)
            << c.label << "\n"
            << output.err;
        EXPECT_TRUE(fs::exists(outside.path() / "precious")) << c.label;
        // Outside the namespace the mounts are gone; what the run left goes now.
        testkit::command cleanup = testkit::command::found_in_path("chattr");
        cleanup.arg("-R").arg("-i").arg_native(homes.native());
        cleanup.run();
    }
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

// A thousand runs of a test whose hook ends at random leave no descriptor, thread or home
// behind. Under the sanitizers a quarter of them: what the sanitizers look for (a race, a use
// after free on the paths that four threads take at once) shows in that many as well, and a
// sanitized run costs ten times as much.
TEST(Faults, ManyCyclesOnSeveralThreadsLeakNothing) {
#ifdef TOLV_SANITIZED
    constexpr int cycles = 250;
#else
    constexpr int cycles = 1000;
#endif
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
