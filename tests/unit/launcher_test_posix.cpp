#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/harness/locate.hpp"
#include "testkit/harness/replay_site.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/shell_line.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/auto_pick/hook_command.hpp"
#include "tests/auto_pick/replay_block.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"
#include "tests/support/hook_fixture.hpp"

// What is particular to POSIX in starting and ending children: signals, descriptors, exec errors.
namespace {

namespace fs = std::filesystem;
using support::fixture;

// How this process found SIGPIPE, before the first start of a child ignored it here.
const bool sigpipe_ignored_at_start = [] {
    struct sigaction action {};
    ::sigaction(SIGPIPE, nullptr, &action);
    return action.sa_handler == SIG_IGN;
}();

// Sets a signal's disposition for one scope.
class scoped_disposition {
  public:
    scoped_disposition(int signal, void (*handler)(int))
        : signal_(signal), previous_(::signal(signal, handler)) {}
    ~scoped_disposition() { ::signal(signal_, previous_); }
    scoped_disposition(const scoped_disposition&) = delete;
    scoped_disposition& operator=(const scoped_disposition&) = delete;

  private:
    int signal_;
    void (*previous_)(int);
};

// A word as the report writes it is read by a shell as the very bytes it stands for: blanks,
// quotes, shell syntax, a line feed, an escape, bytes that are not UTF-8, and words that a
// shell would take for an option or a command search. The lines that show it hold no raw
// control byte.
TEST(ShellWord, AShellReadsBackTheSameBytes) {
    const std::string cases[] = {
        "",
        "plain/path-1.2_x:y=z+,@%",
        "two words",
        "it's \"quoted\" \\ $HOME `x` *?[a] ~ # ; & | < > ( ) {}",
        "-rf",
        "=ls",
        "a\nb\tc\rd",
        "\x1b[31mred\x1b[0m\x7f",
        "\xFF\xFE not UTF-8 \xC3",
        std::string("\n\n'", 3),
    };
    for (const std::string& bytes : cases) {
        const std::string word = testkit::shell_word(bytes);
        SCOPED_TRACE(word);
        EXPECT_FALSE(std::ranges::any_of(
            word, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }));
        testkit::command shell = testkit::command::found_in_path("bash");
        shell.arg("-c").arg("printf '%s' " + word);
        const testkit::captured_output output = shell.run();
        EXPECT_EQ(output.status.code(), 0U) << output.err;
        EXPECT_EQ(output.out, bytes);
    }
}

// A replay runs where the run ran, unless the run is Bazel's, whose outputs and runfiles are
// found from the workspace once the sandbox is gone; an outputs directory outside Bazel's output
// tree changes nothing.
TEST(ReplaySite, NamesThePathsWhereTheReplayFindsThem) {
    const std::string tree = "/c/sandbox/3/execroot/tolv/bazel-out/k8-fastbuild";
    const std::string outputs = tree + "/testlogs/tests/t/shard_1_of_4/test.outputs";
    const std::string runfiles = tree + "/bin/tests/t.runfiles/tolv";
    struct site_case {
        const char* label;
        std::string cwd;
        std::optional<std::string> outputs;
        std::string prologue, home, program;
        bool keeps;
    };
    const site_case cases[] = {
        {"plain", "/work/x y", std::nullopt, "cd '/work/x y' && ", outputs + "/h", "src/tolv",
         false},
        {"outputs outside Bazel's tree", "/work", "/tmp/out", "cd /work && ", outputs + "/h",
         "src/tolv", false},
        {"Bazel", runfiles, outputs + "/",
         "unzip -oq build/bazel-testlogs/tests/t/shard_1_of_4/test.outputs/outputs.zip -d "
         "build/bazel-testlogs/tests/t/shard_1_of_4/test.outputs && ",
         "build/bazel-testlogs/tests/t/shard_1_of_4/test.outputs/h",
         "build/bazel-bin/tests/t.runfiles/tolv/src/tolv", true},
    };
    for (const site_case& c : cases) {
        const testkit::replay_site site(
            fs::path(c.cwd), c.outputs ? std::optional(fs::path(*c.outputs)) : std::nullopt);
        EXPECT_EQ(site.prologue(), c.prologue) << c.label;
        EXPECT_EQ(site.path(outputs + "/h"), c.home) << c.label;
        EXPECT_EQ(site.path("/tmp/elsewhere"), "/tmp/elsewhere") << c.label;
        EXPECT_EQ(site.program("src/tolv"), c.program) << c.label;
        EXPECT_EQ(site.program("/abs/tolv"), "/abs/tolv") << c.label;
        EXPECT_EQ(site.homes_parent().has_value(), c.keeps) << c.label;
    }
}

// The replay starts with a `cd` into the run's directory; where other users may not enter it (a
// checkout under /root), the line says which directory keeps them out, and nothing otherwise.
TEST(ReplaySite, SaysWhenOtherUsersCannotEnterTheRunsDirectory) {
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const fs::path closed = tmp.path() / "closed";
    const fs::path open = tmp.path() / "open";
    fs::create_directories(closed / "inner");
    fs::create_directories(open / "inner");
    fs::permissions(tmp.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(closed, fs::perms::owner_all);
    fs::permissions(open, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const bool open_way = [&] {
        // Every directory above the temporary one must let others through for the open case.
        for (fs::path up = tmp.path().parent_path(); !up.empty() && up != up.root_path();
             up = up.parent_path()) {
            if ((fs::status(up).permissions() & fs::perms::others_exec) == fs::perms::none) {
                return false;
            }
        }
        return true;
    }();
    const testkit::replay_site shut(closed / "inner", std::nullopt);
    EXPECT_NE(
        shut.epilogue().find("# the cd needs " + (open_way ? closed.string() : std::string())),
        std::string::npos)
        << shut.epilogue();
    EXPECT_NE(shut.epilogue().find("which other users may not enter"), std::string::npos)
        << shut.epilogue();
    if (open_way) {
        const testkit::replay_site shared(open / "inner", std::nullopt);
        EXPECT_EQ(shared.epilogue(), "") << shared.epilogue();
    }
}

// A child gets back what this process changed (the SIGPIPE it ignores, the signals it blocks),
// and keeps what it inherited as ignored: under `nohup`, a hook still ignores SIGHUP.
TEST(Command, ChildGetsBackOnlyWhatTheParentChangedAndAllArguments) {
    const std::string sigpipe = sigpipe_ignored_at_start ? "ignored" : "default";
    for (const bool hangup_ignored : {false, true}) {
        const scoped_disposition hangup(SIGHUP, hangup_ignored ? SIG_IGN : SIG_DFL);
        testkit::command cmd = fixture("print-signals;print-args");
        cmd.arg("with space").arg("").arg("quote\"d");
        EXPECT_EQ(cmd.run().out, "SIGPIPE=" + sigpipe +
                                     "\nSIGHUP=" + (hangup_ignored ? "ignored" : "default") +
                                     "\nmask=empty\narg=with space\narg=\narg=quote\"d\n");
    }
}

// What a child inherits besides its three pipes: descriptors the test process holds without
// close-on-exec (none of ours).
std::string expected_child_descriptors() {
    std::string text = "fds=0 1 2";
    for (int fd = 3; fd < 1024; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags != -1 && (flags & FD_CLOEXEC) == 0) {
            text += " " + std::to_string(fd);
        }
    }
    return text + "\n";
}

TEST(Command, ChildInheritsNoPipeEndOfAnyRunEvenWhenRunsOverlap) {
    const std::string expected = expected_child_descriptors();
    std::vector<std::string> seen[4];
    {
        std::vector<std::jthread> threads;
        for (std::vector<std::string>& outputs : seen) {
            threads.emplace_back([&outputs] {
                for (int i = 0; i < 25; ++i) {
                    testkit::command cmd = fixture("print-fds");
                    cmd.stdin_bytes("x");
                    outputs.push_back(cmd.run().out.str());
                }
            });
        }
    }
    for (const std::vector<std::string>& outputs : seen) {
        ASSERT_EQ(outputs.size(), 25U);
        for (const std::string& out : outputs) {
            EXPECT_EQ(out, expected);
        }
    }
}

struct status_case {
    const char* script;
    std::optional<std::uint32_t> code;
    std::optional<int> signal;
    std::string rendering_prefix;
};

TEST(Command, ReportsHowTheChildEnded) {
    const status_case cases[] = {
        {"exit=0", 0U, std::nullopt, "exit status: 0"},
        {"exit=3", 3U, std::nullopt, "exit status: 3"},
        {"exit=255", 255U, std::nullopt, "exit status: 255"},
        {"signal=9", std::nullopt, 9, "signal: 9 (SIGKILL)"},
        {"signal=11", std::nullopt, 11, "signal: 11 (SIGSEGV)"},
        {"signal=15", std::nullopt, 15, "signal: 15 (SIGTERM)"},
    };
    for (const status_case& c : cases) {
        const testkit::exit_status status = fixture(c.script).run().status;
        EXPECT_EQ(status.code(), c.code) << c.script;
        EXPECT_EQ(status.signal(), c.signal) << c.script;
        EXPECT_EQ(status.success(), c.code == 0U) << c.script;
        EXPECT_TRUE(status.to_string().starts_with(c.rendering_prefix))
            << c.script << ": " << status.to_string();
    }
}

// --- Starting failures -----------------------------------------------------------------------

struct start_failure_case {
    const char* label;
    fs::path (*make)(const fs::path& dir);
    testkit::error_kind kind;
    const char* text;
};

TEST(Command, ReportsWhyAChildCannotStart) {
    const start_failure_case cases[] = {
        {"missing", [](const fs::path& dir) { return dir / "missing"; },
         testkit::error_kind::not_found, "not found: No such file or directory (os error 2)"},
        {"not executable",
         [](const fs::path& dir) {
             const fs::path file = dir / "plain";
             std::ofstream(file) << "#!/bin/sh\n";
             fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
             return file;
         },
         testkit::error_kind::permission_denied,
         "permission denied: Permission denied (os error 13)"},
        {"no interpreter line",
         [](const fs::path& dir) {
             const fs::path file = dir / "script";
             std::ofstream(file) << "echo hi\n";
             fs::permissions(file, fs::perms::owner_all);
             return file;
         },
         testkit::error_kind::executable_format,
         "executable format error: Exec format error (os error 8)"},
    };
    const testkit::temp_dir dir = testkit::temp_dir::create();
    for (const start_failure_case& c : cases) {
        const fs::path program = c.make(dir.path());
        try {
            testkit::command(program).run();
            ADD_FAILURE() << c.label << ": started";
        } catch (const testkit::os_error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.label;
            EXPECT_EQ(std::string(e.what()), "cannot start \"" + program.string() + "\": " + c.text)
                << c.label;
        }
    }
}

TEST(Runner, IsNamedAfterTheTargetPlatform) {
    EXPECT_EQ(testkit::runner_variable(), "TARGET_RUNNER_LINUX_X86_64");
}

// The replay line, run by a shell, gives the hook what the test gave it: the same bytes on its
// standard input (also a NUL, a carriage return, the format's own `%` and `\`, a quote), the
// same variables (also bytes that are not UTF-8), from a relative program path, a bare one
// (which `env` alone would look up in PATH, or take for an option), a program path with a `=`
// and one that is not UTF-8. The shell starts elsewhere: the replay goes to the run's directory.
TEST(Replay, TheReplayLineRunsTheHookAsTheTestRanIt) {
    using namespace std::string_literals;
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const fs::path odd = dir.path() / "a=b";
    const fs::path not_utf8 = dir.path() / "\xFF\xFE";
    for (const fs::path& place : {odd, not_utf8}) {
        fs::create_directory(place);
        fs::copy_file(support::fixture_path(), place / "hook");
    }
    fs::copy_file(support::fixture_path(), odd / "-hook");
    struct replay_case {
        const char* label;
        std::string payload;
        fs::path program;
        std::string home = "/nonexistent/home";
        fs::path run_in = fs::current_path();
    };
    const replay_case cases[] = {
        {"plain JSON", R"({"source":"startup","session_id":"x"})", support::fixture_path()},
        {"control bytes", "nul\0cr\r\nlf\ttab\x7f"s, support::fixture_path()},
        {"printf's own characters", "100% \\n 'quoted' %s", support::fixture_path()},
        {"a program path with =", "x", odd / "hook"},
        {"a relative program path", "y", fs::relative(odd / "hook")},
        {"a bare program path that starts with -", "z", "-hook", "/nonexistent/home", odd},
        {"a program path that is not UTF-8", "w", not_utf8 / "hook"},
        {"a home that is not UTF-8", "v", support::fixture_path(), "/nonexistent/\xFF\xC3home"},
    };
    const fs::path start = fs::current_path();
    for (const replay_case& c : cases) {
        fs::current_path(c.run_in);
        testkit::command hook(c.program);
        hook.arg("plugin-session-start");
        hook.set_env("QOR_HOME", c.home);
        hook.remove_env("TOLV_HANDOFF_CHILD");
        hook.stdin_bytes(c.payload);
        const std::string context = auto_pick::replay_context(hook);
        fs::current_path(start);
        const std::size_t at = context.find("replay: ");
        ASSERT_NE(at, std::string::npos) << c.label << "\n" << context;
        const std::string line = context.substr(at + 8, context.find('\n', at) - at - 8);
        testkit::command shell = testkit::command::found_in_path("sh");
        shell.arg("-c").arg(line).working_directory("/");
        shell.set_env("HOOK_FIXTURE", "echo-stdin;print-env=QOR_HOME;print-env=TOLV_HANDOFF_CHILD");
        shell.set_env("TOLV_HANDOFF_CHILD", "1");
        const testkit::captured_output output = shell.run();
        EXPECT_EQ(output.out, c.payload + "QOR_HOME=" + c.home + "\nTOLV_HANDOFF_CHILD unset\n")
            << c.label << "\n"
            << line << "\n"
            << output.err;
    }
}

// For a hook that crashed, the debug line runs the replay under gdb, with the same payload on its
// standard input, and stops at the crash with a backtrace.
TEST(Replay, TheDebugLineStopsAtTheCrashUnderGdb) {
    if (!testkit::command::found_in_path("sh")
             .arg("-c")
             .arg("command -v gdb")
             .run()
             .status.success()) {
        GTEST_SKIP() << "gdb is not installed";
    }
    testkit::command hook(support::fixture_path());
    hook.arg("plugin-session-start");
    hook.set_env("HOOK_FIXTURE", "echo-stdin;signal=11");
    hook.stdin_bytes(R"({"source":"startup"})");
    const std::string context = auto_pick::debug_context(hook);
    ASSERT_TRUE(context.starts_with("debug: ")) << context;
    const std::string line = context.substr(7, context.find('\n') - 7);
    EXPECT_NE(line.find("gdb -q -batch -ex run -ex bt --args "), std::string::npos) << line;
    testkit::command shell = testkit::command::found_in_path("sh");
    shell.arg("-c").arg(line);
    const testkit::captured_output output = shell.run();
    const std::string text = output.out.str() + output.err.str();
    EXPECT_NE(text.find(R"({"source":"startup"})"), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find("received signal SIGSEGV"), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find("#0 "), std::string::npos) << line << "\n" << text;
}

}  // namespace

namespace {

// A raw errno and the same code as a portable condition (how std::filesystem and std::thread
// report it) name one kind: both go through one table.
TEST(Errors, AnErrnoAndItsConditionHaveOneKind) {
    struct kind_case {
        int code;
        testkit::error_kind kind;
    };
    const kind_case cases[] = {
        {ENOENT, testkit::error_kind::not_found},
        {EPERM, testkit::error_kind::permission_denied},
        {EACCES, testkit::error_kind::permission_denied},
        {ETXTBSY, testkit::error_kind::resource_busy},
        {EAGAIN, testkit::error_kind::resource_busy},
        {EBUSY, testkit::error_kind::resource_busy},
        {ENOEXEC, testkit::error_kind::executable_format},
        {ENOSPC, testkit::error_kind::other},
    };
    for (const kind_case& c : cases) {
        EXPECT_EQ(testkit::os_error("x", c.code).kind(), c.kind) << c.code;
        EXPECT_EQ(testkit::os_error("x", std::error_code(c.code, std::generic_category())).kind(),
                  c.kind)
            << c.code;
    }
}

}  // namespace
