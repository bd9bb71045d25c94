// Hermetic hooks: with --hermetic (or TESTKIT_HERMETIC) every hook runs where it can write only to
// its home and its own TMPDIR, reaches no network, and still sees the test process as its live
// parent, as the same user. Where the system refuses the namespaces, the run stops before any hook.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/os/confinement_linux.hpp"
#include "testkit/os/handle.hpp"
#include "testkit/os/isolation.hpp"
#include "testkit/os/isolation_linux.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/support/files.hpp"
#include "tests/support/harness_runs.hpp"
#include "tests/support/hook_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using support::script;

// A TCP listener on 127.0.0.1, on a port the system picked, for as long as it lives.
struct loopback_listener {
    loopback_listener() : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(socket.get(), 8) != 0 ||
            ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port = ntohs(address.sin_port);
    }
    testkit::unique_handle socket;
    int port = 0;
};

// Each row runs the built harness from a shell that first notes its process id (the `exec`
// keeps it), with --show-output, so that what the hook printed is in the report. The rows
// without --hermetic show that the same hook writes and connects where nothing stops it.
TEST(Hermetic, AHookWritesOnlyItsHomeAndTmpdirReachesNoNetworkAndSeesItsParent) {
    if (const std::optional<std::string> refused = testkit::isolation_refused()) {
        GTEST_SKIP() << "this system does not let the run isolate hooks: " << *refused;
    }
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const fs::path outside = tmp.path() / "outside";
    fs::create_directory(outside);
    const fs::path pid_file = tmp.path() / "harness-pid";
    const loopback_listener listener;
    const std::string port = std::to_string(listener.port);
    const std::string ids = std::to_string(::geteuid()) + ':' + std::to_string(::getegid());

    struct hermetic_case {
        const char* label;
        bool hermetic;
        std::string hook;  // Empty: a conforming hook, all four tests.
        // In the report; "$PID" stands for the harness's id. A line that ends in "/h" or "/t" is
        // one of a file written in the home or in TMPDIR.
        std::vector<std::string> expected;
        std::vector<std::string> unexpected;
        // Set for the run, and so for the hook.
        std::vector<std::pair<std::string, std::string>> environment{};
    };
    // Where a coverage build of tolv writes its profiles, when the user asks for them there:
    // kept writable, and made if missing.
    const fs::path gcov = tmp.path() / "gcov";
    const fs::path llvm = tmp.path() / "llvm";
    const std::string write_profiles =
        script()
            .raw("try-write=" + script::escape((gcov / "g").string()))
            .raw("try-write=" + script::escape((llvm / "l").string()))
            .out(support::ENVELOPE)
            .text();
    const std::string write_outside = "try-write=" + script::escape((outside / "w").string());
    const std::string writes = script()
                                   .raw(write_outside)
                                   .raw("try-write-home=h")
                                   .raw("try-write-tmp=t")
                                   .out(support::ENVELOPE)
                                   .text();
    const hermetic_case cases[] = {
        {"the four tests against a conforming hook", true, "", {"test result: ok. 4 passed;"}, {}},
        {"writes",
         true,
         writes,
         {"cannot write " + (outside / "w").string() + ": Read-only file system\n", "/h\n", "/t\n"},
         {"wrote " + (outside / "w").string(), "TMPDIR is not set"}},
        {"writes, not hermetic",
         false,
         script().raw(write_outside).out(support::ENVELOPE).text(),
         {"wrote " + (outside / "w").string() + "\n"},
         {}},
        {"a listener on 127.0.0.1",
         true,
         script().raw("try-connect=" + port).out(support::ENVELOPE).text(),
         {"cannot connect: Network is unreachable\n"},
         {"connected\n"}},
        {"a listener on 127.0.0.1, not hermetic",
         false,
         script().raw("try-connect=" + port).out(support::ENVELOPE).text(),
         {"connected\n"},
         {}},
        {"the parent",
         true,
         script().raw("print-parent").out(support::ENVELOPE).text(),
         {"parent=$PID alive\nids=" + ids + "\n"},
         {}},
        {"coverage profiles where GCOV_PREFIX and LLVM_PROFILE_FILE ask for them",
         true,
         write_profiles,
         {"wrote " + (gcov / "g").string() + "\n", "wrote " + (llvm / "l").string() + "\n"},
         {},
         {{"GCOV_PREFIX", gcov.string()},
          {"LLVM_PROFILE_FILE", (llvm / "tolv-%p.profraw").string()}}},
    };
    for (const hermetic_case& c : cases) {
        fs::remove(outside / "w");
        testkit::command cmd = testkit::command::found_in_path("sh");
        cmd.arg("-c")
            .arg(R"(echo $$ >"$1"; shift; exec "$0" "$@")")
            .arg_native(support::integration_path().native())
            .arg_native(pid_file.native())
            .arg("--show-output");
        if (c.hermetic) {
            cmd.arg("--hermetic");
        }
        support::without_protocol_variables(cmd);
        cmd.set_env_native("TARGET_FILE_tolv", support::fixture_path().native());
        for (const auto& [name, value] : c.environment) {
            cmd.set_env(name, value);
        }
        if (c.hook.empty()) {
            cmd.set_env("HOOK_FIXTURE", support::conforming().text());
        } else {
            cmd.arg("--exact").arg("emits_auto_pick_on_clean_startup");
            cmd.set_env("HOOK_FIXTURE", c.hook);
        }
        const testkit::captured_output output = cmd.run();
        const std::string harness = support::read_file(pid_file);

        EXPECT_EQ(output.status.code(), 0U) << c.label << "\n" << output.out << output.err;
        // A hermetic run says so first, before the line that names the tolv under test (a
        // sanitizer's own warnings may come before both).
        const std::size_t said = output.err.view().find(
            "hermetic: each hook runs in a user, a mount and a network namespace of its own");
        EXPECT_EQ(said != std::string_view::npos, c.hermetic) << c.label << "\n" << output.err;
        if (said != std::string_view::npos) {
            EXPECT_LT(said, output.err.view().find("tolv under test: ")) << output.err;
        }
        for (std::string expected : c.expected) {
            if (const std::size_t at = expected.find("$PID"); at != std::string::npos) {
                expected.replace(at, 4, harness.substr(0, harness.find('\n')));
            }
            EXPECT_NE(output.out.view().find(expected), std::string_view::npos)
                << c.label << ": no " << expected << "\n"
                << output.out;
        }
        for (const std::string& unexpected : c.unexpected) {
            EXPECT_EQ(output.out.view().find(unexpected), std::string_view::npos)
                << c.label << ": " << unexpected << "\n"
                << output.out;
        }
        if (c.hermetic && c.hook == writes) {
            EXPECT_FALSE(fs::exists(outside / "w")) << c.label;
        }
    }
}

// A user namespace whose limit of nested user namespaces is 0 refuses the next one, as a
// system with user namespaces disabled would: the run says which option asked for the
// namespaces, which one was refused and why, exits 101, and starts no hook.
TEST(Hermetic, ARefusedNamespaceStopsTheRunBeforeAnyHook) {
    if (testkit::isolation_refused()) {
        GTEST_SKIP() << "this system does not let the run make user namespaces at all";
    }
    struct refusal_case {
        const char* label;
        const char* option;    // On the command line, or empty.
        const char* variable;  // TESTKIT_HERMETIC's value, or null.
        const char* said;
    };
    const refusal_case cases[] = {
        {"the option", "--hermetic", nullptr, "error: --hermetic: cannot make a user namespace: "},
        {"the variable", "", "1",
         "error: --hermetic (TESTKIT_HERMETIC): cannot make a user namespace: "},
    };
    for (const refusal_case& c : cases) {
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        const fs::path pid_file = tmp.path() / "hook-pid";
        testkit::command cmd = testkit::command::found_in_path("unshare");
        cmd.arg("--user").arg("--map-root-user").arg("sh").arg("-c");
        cmd.arg(R"(echo 0 >/proc/sys/user/max_user_namespaces && exec "$0" $1)")
            .arg_native(support::integration_path().native())
            .arg(c.option);
        support::without_protocol_variables(cmd);
        if (c.variable != nullptr) {
            cmd.set_env("TESTKIT_HERMETIC", c.variable);
        }
        cmd.set_env_native("TARGET_FILE_tolv", support::fixture_path().native());
        cmd.set_env("HOOK_FIXTURE",
                    script().raw("pid-file=" + script::escape(pid_file.string())).text());
        const testkit::captured_output output = cmd.run();

        EXPECT_EQ(output.status.code(), 101U) << c.label << "\n" << output.err;
        EXPECT_NE(output.err.view().find(c.said), std::string_view::npos) << c.label << "\n"
                                                                          << output.err;
        EXPECT_NE(output.err.view().find("No space left on device"), std::string_view::npos)
            << c.label << "\n"
            << output.err;
        EXPECT_NE(output.err.view().find("; the likely cause: the limit of user namespaces (sysctl "
                                         "user.max_user_namespaces) is 0 or reached\n"),
                  std::string_view::npos)
            << c.label << "\n"
            << output.err;
        EXPECT_EQ(output.out.view().find("running"), std::string_view::npos) << c.label << "\n"
                                                                             << output.out;
        EXPECT_FALSE(fs::exists(pid_file)) << c.label << ": a hook ran";
    }
}

// A listener on a socket file at `path`, for as long as it lives.
struct unix_listener {
    explicit unix_listener(const fs::path& path)
        : path(path), socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (!socket ||
            ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket.get(), 8) != 0) {
            throw std::runtime_error("cannot listen on " + path.string());
        }
    }
    ~unix_listener() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    unix_listener(const unix_listener&) = delete;
    unix_listener& operator=(const unix_listener&) = delete;
    fs::path path;
    testkit::unique_handle socket;
};

// The side doors that the namespaces leave open, each tried by a hook with and without
// --hermetic: a listener's socket file under /tmp and under /run (connecting writes nothing), a
// FIFO outside the home that another process reads, a process of the same user outside the hook's
// own (this one, sent SIGCONT), a descriptor that the caller left open for the run (fd 7), and,
// as root, a remount of the hook's read-only view. Each is open without --hermetic, and closed
// with it.
TEST(Hermetic, TheSideDoorsAreClosed) {
    if (const std::optional<std::string> refused = testkit::isolation_refused()) {
        GTEST_SKIP() << "this system does not let the run isolate hooks: " << *refused;
    }
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    // The listener goes directly below /tmp, where a test runner's own temporary directory (as
    // Bazel's, deep in its output base) might make a path longer than a socket's address holds.
    std::optional<testkit::temp_dir> short_tmp;
    std::optional<unix_listener> in_tmp;
    try {
        short_tmp.emplace(testkit::temp_dir::create_in("/tmp"));
        in_tmp.emplace(short_tmp->path() / "listener.sock");
    } catch (const std::exception& e) {
        std::cerr << "the row of a socket file under /tmp is left out: " << e.what() << "\n";
    }
    // /run is the system's, writable by root only; as anyone else that row is left out.
    std::optional<unix_listener> in_run;
    const fs::path run_socket = "/run/testkit-listener-" + std::to_string(::getpid()) + ".sock";
    if (::access("/run", W_OK) == 0) {
        in_run.emplace(run_socket);
    }
    const fs::path fifo = tmp.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const testkit::unique_handle fifo_reader(
        ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fifo_reader) << std::strerror(errno);
    const fs::path leaked = tmp.path() / "leaked";
    const std::string self = std::to_string(::getpid());

    struct door_case {
        const char* label;
        std::string action;
        std::string open;    // What the hook says without --hermetic.
        std::string closed;  // What it says with it.
        bool only_hermetic = false;
    };
    std::vector<door_case> cases = {
        {"a descriptor the caller left open", "try-write-fd=7", "wrote fd 7\n",
         "cannot write fd 7: Bad file descriptor\n"},
    };
    // The doors that only some layers close, each where this system has the layer.
    const testkit::detail::confinement layers = testkit::detail::make_confinement();
    if (layers.landlock_abi >= 1) {
        cases.push_back({"a FIFO outside the home",
                         "try-write-fifo=" + script::escape(fifo.string()),
                         "wrote " + fifo.string() + "\n",
                         "cannot write " + fifo.string() + ": Permission denied\n"});
    }
    if (layers.landlock_abi >= 6) {
        cases.push_back({"a process outside the hook's own", "try-signal=" + self,
                         "signalled " + self + "\n",
                         "cannot signal " + self + ": Operation not permitted\n"});
    }
    for (const std::optional<unix_listener>* listener : {&in_tmp, &in_run}) {
        if (!*listener || layers.filter.empty()) {
            continue;
        }
        const std::string path = (*listener)->path.string();
        cases.push_back(
            {listener == &in_tmp ? "a socket file under /tmp" : "a socket file under /run",
             "try-connect-unix=" + script::escape(path), "connected to " + path + "\n",
             "cannot connect to " + path + ": Permission denied\n"});
    }
    if (::geteuid() == 0) {
        // Never without --hermetic: it would remount the machine's own root.
        cases.push_back({"a remount of the read-only view, as root (mount and mount_setattr)",
                         "try-remount=/", "", "cannot remount /: Operation not permitted\n", true});
    }
    for (const door_case& c : cases) {
        for (const bool hermetic : {false, true}) {
            if (c.only_hermetic && !hermetic) {
                continue;
            }
            testkit::command cmd = testkit::command::found_in_path("sh");
            cmd.arg("-c")
                .arg(R"(exec 7>>"$1"; shift; exec "$0" "$@")")
                .arg_native(support::integration_path().native())
                .arg_native(leaked.native())
                .arg("--show-output")
                .arg("--exact")
                .arg("emits_auto_pick_on_clean_startup");
            if (hermetic) {
                cmd.arg("--hermetic");
            }
            support::without_protocol_variables(cmd);
            cmd.set_env_native("TARGET_FILE_tolv", support::fixture_path().native());
            cmd.set_env("HOOK_FIXTURE", script().raw(c.action).out(support::ENVELOPE).text());
            const testkit::captured_output output = cmd.run();

            const std::string& expected = hermetic ? c.closed : c.open;
            EXPECT_EQ(output.status.code(), 0U) << c.label << "\n" << output.out << output.err;
            EXPECT_NE(output.out.view().find("stdout:\n" + expected), std::string_view::npos)
                << c.label << (hermetic ? ", hermetic" : "") << ": no " << expected << "\n"
                << output.out;
        }
    }
    // Only the run without --hermetic wrote through the inherited descriptor.
    EXPECT_EQ(support::read_file(leaked), "leaked\n");
}

// The reports of a hermetic run carry it: the JSON events' suite start, and the JUnit report's
// properties; a plain run's carry nothing of it.
TEST(Hermetic, TheReportsOfAHermeticRunSaySo) {
    if (const std::optional<std::string> refused = testkit::isolation_refused()) {
        GTEST_SKIP() << "this system does not let the run isolate hooks: " << *refused;
    }
    for (const bool hermetic : {true, false}) {
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        const fs::path junit = tmp.path() / "report.xml";
        testkit::command cmd = support::integration_with_hook(support::conforming());
        cmd.arg("--format").arg("json").arg("--junit").arg_native(junit.native());
        if (hermetic) {
            cmd.arg("--hermetic");
        }
        const testkit::captured_output output = cmd.run();
        EXPECT_EQ(output.status.code(), 0U) << output.out << output.err;
        const std::string first(output.out.view().substr(0, output.out.view().find('\n')));
        EXPECT_EQ(first,
                  hermetic ? R"({"type":"suite","event":"started","test_count":4,"hermetic":true})"
                           : R"({"type":"suite","event":"started","test_count":4})");
        EXPECT_EQ(support::read_file(junit).find(R"(<property name="hermetic" value="true"/>)") !=
                      std::string::npos,
                  hermetic);
    }
}

// What the line that refuses --hermetic names as the likely cause of an error, by the error and
// the namespace refused.
TEST(Hermetic, ARefusalNamesItsLikelyCauseAndTheSetting) {
    struct cause_case {
        int error;
        bool user_namespace;
        std::optional<std::string_view> mentions;
    };
    const cause_case cases[] = {
        {ENOSPC, true, "user.max_user_namespaces"},
        {EPERM, true, "kernel.unprivileged_userns_clone"},
        {EPERM, false, "a seccomp filter or a security module"},
        {EACCES, false, "a seccomp filter or a security module"},
        {ENOSYS, false, "this kernel lacks the call"},
        {EINVAL, true, std::nullopt},
        {ENOSPC, false, std::nullopt},
    };
    for (const cause_case& c : cases) {
        const std::optional<std::string> cause =
            testkit::detail::refusal_cause(c.error, c.user_namespace);
        ASSERT_EQ(cause.has_value(), c.mentions.has_value()) << c.error << " " << c.user_namespace;
        if (cause) {
            EXPECT_TRUE(cause->starts_with("the likely cause: ")) << *cause;
            EXPECT_NE(cause->find(*c.mentions), std::string::npos) << *cause;
        }
    }
}

// A writable directory that cannot be bound into the child's mount namespace is named in the
// error, as bubblewrap names the mount that failed: a run with many writable directories must say
// which one. Here one that is gone by the time the child starts.
TEST(Hermetic, ADirectoryThatCannotBeBoundIsNamed) {
    if (const std::optional<std::string> refused = testkit::isolation_refused()) {
        GTEST_SKIP() << "this system does not let the run isolate hooks: " << *refused;
    }
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const std::filesystem::path gone = tmp.path() / "gone";
    testkit::command cmd = testkit::command::found_in_path("true");
    cmd.writable(tmp.path());
    cmd.writable(gone);
    testkit::isolate_children(true);
    std::string error;
    try {
        cmd.run();
    } catch (const testkit::error& e) {
        error = e.what();
    }
    testkit::isolate_children(false);
    EXPECT_NE(error.find("cannot bind the writable directory \"" + gone.string() +
                         "\" in the mount namespace"),
              std::string::npos)
        << error;
}

}  // namespace
