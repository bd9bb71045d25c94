#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/harness/locate.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/fs.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/shell_line.hpp"
#include "testkit/os/temp_dir.hpp"
#include "testkit/os/this_process.hpp"
#include "tests/support/crashes.hpp"
#include "tests/support/failure_header.hpp"
#include "tests/support/hook_fixture.hpp"
#include "tests/support/shell_words.hpp"

namespace {

namespace fs = std::filesystem;

const std::string envelope(support::ENVELOPE);

bool has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

TEST(ConformingHook, OurTolvPassesAllFourTests) {
    for (const char* threads : {"1", "4"}) {
        testkit::command cmd = support::harness_command();
        cmd.arg("--test-threads").arg(threads);
        const testkit::captured_output output = cmd.run();
        EXPECT_EQ(output.status.code(), 0U) << output.out;
        EXPECT_TRUE(has(output.out, "test result: ok. 4 passed; 0 failed;")) << output.out;
    }
}

TEST(NaiveHook, PassesCleanStartupAndFailsTheOtherThree) {
    testkit::command cmd = support::harness_command();
    cmd.set_env_native("TARGET_FILE_tolv", support::fixture_path().native());
    cmd.set_env("HOOK_FIXTURE", support::script().out(envelope + "\n").text());
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.status.code(), 101U);
    const std::string_view out = output.out;
    EXPECT_TRUE(has(out, "test emits_auto_pick_on_clean_startup ... ok\n")) << out;
    EXPECT_TRUE(
        has(out, "\n" + support::failure_header("rejects_thessa_wrapper_agent_type") +
                     "\nthessa-wrapper session must NOT emit <qor-live-auto-pick>; got stdout:\n" +
                     envelope + "\n\n"))
        << out;
    EXPECT_TRUE(
        has(out, "\n" + support::failure_header("rejects_silently_when_handoff_child") +
                     "\nTOLV_HANDOFF_CHILD=1 must reject <qor-live-auto-pick> emission; got "
                     "stdout:\n" +
                     envelope + "\n\n"))
        << out;
    EXPECT_TRUE(
        has(out, "\n" + support::failure_header("coexists_with_orvane_reorientation_on_clear") +
                     "\nsource=clear must NOT emit <qor-live-auto-pick> (disjointness with "
                     "reorientation path); got stdout:\n" +
                     envelope + "\n\n"))
        << out;
    EXPECT_TRUE(has(out, "test result: FAILED. 1 passed; 3 failed;")) << out;
}

TEST(Executable, SelectsByNameAndRejectsABadCommandLine) {
    struct cli_case {
        std::vector<std::string> args;
        std::uint32_t status;
        std::string out_part;
    };
    const cli_case cases[] = {
        {{"handoff"}, 0, "test rejects_silently_when_handoff_child ... ok\n"},
        {{"handoff"}, 0, "1 passed; 0 failed; 0 ignored; 3 filtered out"},
        {{"no_such_test"}, 0, "0 passed; 0 failed; 0 ignored; 4 filtered out"},
        {{"--list"},
         0,
         "coexists_with_orvane_reorientation_on_clear: test\nemits_auto_pick_on_clean_startup: "
         "test\nrejects_silently_when_handoff_child: test\nrejects_thessa_wrapper_agent_type: "
         "test\n\n4 tests\n"},
        {{"--frobnicate"}, 101, ""},
    };
    for (const cli_case& c : cases) {
        testkit::command cmd = support::harness_command();
        for (const std::string& arg : c.args) {
            cmd.arg(arg);
        }
        const testkit::captured_output output = cmd.run();
        EXPECT_EQ(output.status.code(), c.status) << testing::PrintToString(c.args);
        EXPECT_TRUE(has(output.out, c.out_part)) << output.out;
    }
}

// The build's layout without TARGET_FILE_tolv: tolv beside the test executable, or one level up
// when the test executable sits in the `deps` subdirectory.
TEST(Locating, FindsTolvBesideOrAboveTheDepsDirectory) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    fs::create_directories(dir.path() / "deps");
    const std::string suffix(testkit::executable_suffix());
    fs::copy_file(support::integration_path(),
                  dir.path() / "deps" / ("auto_pick_integration" + suffix));
    fs::copy_file(support::integration_path(), dir.path() / ("auto_pick_integration" + suffix));
    const auto run = [&](const fs::path& exe) {
        testkit::command cmd = support::harness_command(exe);
        cmd.arg("--exact").arg("emits_auto_pick_on_clean_startup").remove_env("TARGET_FILE_tolv");
        cmd.set_env("HOOK_FIXTURE", support::script().out(envelope).text());
        return cmd.run();
    };

    for (const std::string exe : {"auto_pick_integration", "deps/auto_pick_integration"}) {
        const testkit::captured_output missing = run(dir.path() / (exe + suffix));
        EXPECT_EQ(missing.status.code(), 101U) << exe;
        EXPECT_TRUE(has(missing.out, support::failure_header("emits_auto_pick_on_clean_startup") +
                                         "\ntolv binary must be built: environment variable "
                                         "TARGET_FILE_tolv is unset, and no tolv" +
                                         suffix + " was found beside the test executable, in " +
                                         testkit::quote(dir.path().string()) +
                                         "\nthe build set TARGET_FILE_ variables for: "))
            << missing.out;
    }
    fs::copy_file(support::fixture_path(), dir.path() / ("tolv" + suffix));
    for (const std::string exe : {"auto_pick_integration", "deps/auto_pick_integration"}) {
        const testkit::captured_output found = run(dir.path() / (exe + suffix));
        EXPECT_EQ(found.status.code(), 0U) << exe << "\n" << found.out;
    }
}

// TARGET_FILE_tolv without a directory part names the file in the current directory: that very
// file runs, never a tolv that PATH or the test executable's own directory would offer.
TEST(Locating, ARelativeTolvIsTheFileThatWasChecked) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const testkit::temp_dir empty = testkit::temp_dir::create();
    const std::string tolv = "tolv" + std::string(testkit::executable_suffix());
    fs::copy_file(support::fixture_path(), dir.path() / tolv);
    testkit::command cmd = support::harness_command();
    cmd.working_directory(dir.path());
    cmd.arg("--exact").arg("rejects_thessa_wrapper_agent_type");
    cmd.set_env("TARGET_FILE_tolv", tolv);
    cmd.set_env_native("PATH", empty.path().native());
    // Only the fixture answers an agent session with the envelope, so this failure shows that
    // the file in the current directory ran.
    cmd.set_env("HOOK_FIXTURE", support::script().out(envelope).text());
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.status.code(), 101U) << output.out;
    EXPECT_TRUE(
        has(output.out,
            support::failure_header("rejects_thessa_wrapper_agent_type") +
                "\nthessa-wrapper session must NOT emit <qor-live-auto-pick>; got stdout:\n" +
                envelope + "\n"))
        << output.out;
}

TEST(Locating, ADirectoryIsNoBuiltTolv) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    testkit::command cmd = support::harness_command();
    cmd.arg("--exact").arg("rejects_thessa_wrapper_agent_type");
    cmd.set_env_native("TARGET_FILE_tolv", dir.path().native());
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.status.code(), 101U);
    EXPECT_TRUE(has(output.out, support::failure_header("rejects_thessa_wrapper_agent_type") +
                                    "\ntolv binary must be built: no executable at " +
                                    testkit::quote(dir.path().string()) +
                                    ": it is a directory\nthe path came from TARGET_FILE_tolv\n"))
        << output.out;
}

// A file that is there but cannot be started: the failure says which path was tried and where
// that path came from.
TEST(Locating, ATolvThatCannotStartIsNamedWithWhereItsPathCameFrom) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const fs::path tolv = dir.path() / ("tolv" + std::string(testkit::executable_suffix()));
    testkit::write_file(tolv, "not a program\n");
    testkit::command cmd = support::harness_command();
    cmd.arg("--exact").arg("rejects_thessa_wrapper_agent_type");
    cmd.set_env_native("TARGET_FILE_tolv", tolv.native());
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.status.code(), 101U);
    EXPECT_TRUE(has(output.out, support::failure_header("rejects_thessa_wrapper_agent_type") +
                                    "\nfailed to run tolv plugin-session-start: "))
        << output.out;
    EXPECT_TRUE(has(output.out, "\nthe path " + testkit::quote(tolv.string()) +
                                    " came from TARGET_FILE_tolv\n"))
        << output.out;
}

// Selections that select nothing still end "ok" with status 0, and say so on standard error.
TEST(Executable, WarnsAboutAFilterThatSelectsNothing) {
    const std::string rule =
        "; filters and skips match substrings of test names (whole names with --exact), without "
        "wildcards\n";
    struct unmatched_case {
        std::vector<std::string> args;
        std::string err;
        bool runs_a_test = false;  // Then the line that names the tolv under test follows.
    };
    const unmatched_case cases[] = {
        {{"rejects_*"}, "warning: filter \"rejects_*\" matches no test" + rule},
        {{"--exact", "handoff"},
         "warning: filter \"handoff\" matches no test; with --exact, filters and skips must "
         "equal a whole test name\n"},
        {{"auto_pick_integration.emits_auto_pick_on_clean_startup"},
         "warning: filter \"auto_pick_integration.emits_auto_pick_on_clean_startup\" matches no "
         "test" +
             rule},
        {{"handoff", "--skip", "thessa_agent"},
         "warning: --skip \"thessa_agent\" matches no test" + rule,
         true},
    };
    for (const unmatched_case& c : cases) {
        testkit::command cmd = support::harness_command();
        for (const std::string& arg : c.args) {
            cmd.arg(arg);
        }
        const testkit::captured_output output = cmd.run();
        EXPECT_EQ(output.status.code(), 0U) << testing::PrintToString(c.args);
        EXPECT_TRUE(has(output.out, "test result: ok.")) << output.out;
        const std::string under_test =
            c.runs_a_test ? support::under_test_line(testkit::built_executable_candidate("tolv"))
                          : "";
        EXPECT_EQ(output.err, c.err + under_test) << testing::PrintToString(c.args);
    }
}

TEST(Executable, HelpNamesTheVariablesThatAimTheTests) {
    testkit::command cmd = support::harness_command();
    cmd.arg("--help");
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.status.code(), 0U);
    EXPECT_TRUE(has(output.out, "\n  TARGET_FILE_tolv        the tolv to test")) << output.out;
    EXPECT_TRUE(has(output.out, "\n  " + std::string(testkit::runner_variable()) + "\n"))
        << output.out;
}

TEST(Executable, RejectsAnUnknownOptionOnOneLine) {
    testkit::command cmd = support::harness_command();
    cmd.arg("--gtest_filter=*handoff*");
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.status.code(), 101U);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "error: unrecognized option \"--gtest_filter\"; try --help\n");
}

// --show-output shows each run of the hook: its command line, how it ended and both streams as
// the checks decoded them, also when the test passes.
// The home that a report names on its "home: " line, or nothing.
std::string reported_home(const std::string& out) {
    return support::shell_word_after(out, "home: ");
}

TEST(Executable, ShowsTheHooksRunWithShowOutput) {
    const support::script hook = support::script().out("hello\r\n").err("note \xFF").exit(3);
    testkit::command cmd = support::integration_with_hook(hook);
    cmd.arg("--show-output").arg("--exact").arg("rejects_thessa_wrapper_agent_type");
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.status.code(), 0U) << output.out;
    const std::string fixture = support::fixture_path().string();
    const std::string home = reported_home(output.out.str());
    ASSERT_FALSE(home.empty()) << output.out;
    EXPECT_FALSE(fs::exists(home)) << "a passing test's home is removed";
    const std::string payload =
        R"({"source":"startup","agent_type":"thessa","session_id":"00000000-0000-4000-8000-000000000000"})";
    const std::string removed =
        "TOLV_HANDOFF_CHILD QOR_TRAMPOLINE_GUARD TOLV_ECHO_COMMUNE TOLV_SKIP_RESUME "
        "ZORIRI_CODE_TEAM_NAME";
    const std::string env_removed =
        "-u TOLV_HANDOFF_CHILD -u QOR_TRAMPOLINE_GUARD -u TOLV_ECHO_COMMUNE -u TOLV_SKIP_RESUME "
        "-u ZORIRI_CODE_TEAM_NAME";
    std::string env_set;
    for (const char* name : {"QOR_HOME", "HOME", "USERPROFILE"}) {
        env_set += (env_set.empty() ? "" : " ") + testkit::shell_word(name + ("=" + home));
    }
    std::string expected =
        "test rejects_thessa_wrapper_agent_type ... ok (hook ended with exit status 3)\n";
    expected += "---- rejects_thessa_wrapper_agent_type output ----\n";
    expected += "home: " + testkit::shell_word(home) + "\n";
    expected += "variables set: " + env_set + "\n";
    expected += "variables removed: " + removed + "\n";
    expected += "payload: " + payload + "\n";
    // The replay starts in the run's directory, where a relative fixture path (Bazel's) holds.
    const std::string start = "cd " + testkit::shell_word(fs::current_path().string()) + " && ";
    expected += "replay: " + start + "printf '%s' '" + payload + "' | env " + env_removed + " " +
                env_set + " " + testkit::shell_word(fixture) + " plugin-session-start\n";
    expected +=
        "command: " + testkit::shell_word(fixture) + " plugin-session-start\nexit status: 3\n";
    expected += "stdout:\nhello\r\nstderr:\nnote \xEF\xBF\xBD\n\n";
    EXPECT_TRUE(has(output.out, expected)) << output.out;

    testkit::command quiet = support::integration_with_hook(hook);
    quiet.arg("--exact").arg("rejects_thessa_wrapper_agent_type");
    EXPECT_FALSE(has(quiet.run().out, "output ----"));
}

#ifndef _WIN32
// A failing test's block says what made its hook's run and how to run it again. Its home goes,
// unless --keep-failed-homes asks to keep it; then that command, run by a shell there, gives what
// the test saw: also when the home's path holds a line feed, an escape, a quote and a byte that is
// not UTF-8, which the report's lines show quoted, one line each, and the replay keeps as bytes.
TEST(Executable, KeepsAFailingTestsHomeOnlyWhenAskedAndItsReplayRunsTheHookAgain) {
    const support::script hook =
        support::script().raw("print-env=QOR_HOME").raw("echo-stdin").out("<qor-live-auto-pick>\n");
    const std::string test = "coexists_with_orvane_reorientation_on_clear";
    const testkit::temp_dir parent = testkit::temp_dir::create();
    const struct {
        bool keep;
        std::string tmpdir;  // The homes' parent, or empty for the default.
    } cases[] = {
        {false, ""},
        {true, ""},
        {true, (parent.path() / "a\nline \x1b[31mred 'q' \xFF").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.keep ? "kept" : "removed") << " in " << c.tmpdir);
        testkit::command cmd = support::integration_with_hook(hook);
        if (c.keep) {
            cmd.arg("--keep-failed-homes");
        }
        if (!c.tmpdir.empty()) {
            fs::create_directory(c.tmpdir);
            cmd.set_env("TMPDIR", c.tmpdir).remove_env("TEST_TMPDIR");
        }
        cmd.arg("--exact").arg(test);
        const std::string out = cmd.run().out.str();
        const std::string home = reported_home(out);
        ASSERT_FALSE(home.empty()) << out;
        EXPECT_TRUE(home.starts_with(c.tmpdir)) << home;
        const std::string kept_line =
            "\nkept the home " + testkit::shell_word(home) + " for a replay by hand\n";
        EXPECT_EQ(has(out, kept_line), c.keep) << out;
        EXPECT_EQ(support::shell_word_after(out, "kept the home "), c.keep ? home : "") << out;
        EXPECT_TRUE(has(out, "\nseeded: tolvery/")) << out;
        if (!c.keep) {
            EXPECT_FALSE(fs::exists(home));
            continue;
        }
        EXPECT_TRUE(fs::exists(fs::path(home) / "tolvery")) << "the seeded registry stays";

        const std::size_t replay_at = out.find("\nreplay: ");
        ASSERT_NE(replay_at, std::string::npos) << out;
        const std::size_t replay_start = replay_at + std::string_view("\nreplay: ").size();
        const std::string replay =
            out.substr(replay_start, out.find('\n', replay_start) - replay_start);
        // bash, since a control byte in a word is written as $'\ooo', which dash cannot read.
        testkit::command shell = testkit::command::found_in_path("bash");
        shell.arg("-c").arg(replay).set_env("HOOK_FIXTURE", hook.text());
        const testkit::captured_output replayed = shell.run();
        const std::string seen = "QOR_HOME=" + home +
                                 "\n{\"source\":\"clear\",\"session_id\":\"00000000-0000-4000-"
                                 "8000-000000000000\"}<qor-live-auto-pick>\n";
        EXPECT_EQ(replayed.out, seen) << replayed.err;
        EXPECT_TRUE(has(out, "; got stdout:\n" + testkit::to_utf8_lossy(seen))) << out;
        testkit::remove_tree(home);
    }
}

// Under Bazel the sandbox goes when the test ends: a failing test's home is kept in the test's
// undeclared outputs, which Bazel zips beside its log, and the replay unpacks them there and runs
// the hook from the runfiles, from the top of the workspace through the links under build/.
// Bazel's trees, its zip and the links are made here by hand.
TEST(Executable, UnderBazelAFailingHomeIsKeptInTheOutputsAndReplaysFromTheWorkspace) {
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const fs::path tree = tmp.path() / "execroot" / "tolv" / "bazel-out" / "k8-fastbuild";
    const fs::path runfiles = tree / "bin/tests/auto_pick_integration.runfiles/tolv";
    const std::string logs = "tests/auto_pick_integration/shard_2_of_4/test.outputs";
    const fs::path outputs = tree / "testlogs" / logs;
    fs::create_directories(runfiles / "tests");
    fs::create_directories(outputs);
    fs::copy_file(support::fixture_path(), runfiles / "tests" / "hook_fixture");
    const support::script hook =
        support::script().raw("print-env=QOR_HOME").out("<qor-live-auto-pick>\n");

    testkit::command cmd = testkit::command::found_in_path("sh");
    cmd.arg("-c").arg(
        R"(cd "$1" && exec "$0" --exact coexists_with_orvane_reorientation_on_clear)");
    // Absolute: the run starts in the runfiles tree made here, where a relative path (as Bazel
    // gives this test its executables) leads nowhere.
    cmd.arg_native(fs::absolute(support::integration_path()).native())
        .arg_native(runfiles.native());
    support::without_protocol_variables(cmd);
    cmd.set_env("TARGET_FILE_tolv", "tests/hook_fixture").set_env("HOOK_FIXTURE", hook.text());
    cmd.set_env_native("TEST_UNDECLARED_OUTPUTS_DIR", outputs.native());
    const std::string out = cmd.run().out.str();

    const std::string after = "build/bazel-testlogs/" + logs;
    const std::string home = reported_home(out);
    ASSERT_TRUE(home.starts_with(after + "/.tmp")) << out;
    const fs::path kept = outputs / fs::path(home).filename();
    EXPECT_TRUE(fs::exists(kept / "tolvery")) << "the home is kept in the outputs\n" << out;
    EXPECT_TRUE(has(out, "\nkept the home " + home + " for a replay by hand\n")) << out;
    const std::string replay = support::line_after(out, "replay: ");
    EXPECT_TRUE(replay.starts_with("unzip -oq " + after + "/outputs.zip -d " + after + " && "))
        << replay;
    EXPECT_TRUE(has(replay,
                    " build/bazel-bin/tests/auto_pick_integration.runfiles/tolv/tests/"
                    "hook_fixture plugin-session-start  # in the workspace"))
        << replay;

    // What Bazel does once the test has ended: the outputs go into outputs.zip, and the links
    // under build/ lead to its trees.
    testkit::command zip = testkit::command::found_in_path("sh");
    zip.arg("-c").arg(R"(cd "$0" && zip -qr outputs.zip .tmp* && rm -rf .tmp*)");
    zip.arg_native(outputs.native());
    ASSERT_EQ(zip.run().status.code(), 0U);
    const fs::path workspace = tmp.path() / "workspace";
    fs::create_directories(workspace / "build");
    fs::create_directory_symlink(tree / "testlogs", workspace / "build" / "bazel-testlogs");
    fs::create_directory_symlink(tree / "bin", workspace / "build" / "bazel-bin");
    testkit::command shell = testkit::command::found_in_path("bash");
    shell.arg("-c").arg("cd \"$0\" && " + replay).arg_native(workspace.native());
    shell.set_env("HOOK_FIXTURE", hook.text());
    const testkit::captured_output replayed = shell.run();
    EXPECT_EQ(replayed.out, "QOR_HOME=" + home + "\n<qor-live-auto-pick>\n") << replayed.err;
    EXPECT_TRUE(fs::exists(kept / "tolvery")) << "the replay unpacked the home";
}
#endif

}  // namespace

namespace {

// With --format json a run writes one JSON event per line on standard output, as libtest does, so
// that a tool can follow it: the suite's start, each test's start and end (verdict, time,
// message, remark, whether its hook crashed, how many processes it left running), and a summary.
// Read back here line by line.
TEST(Executable, WritesJsonEventsOneLineEachWithFormatJson) {
    // A crash as each platform has one: a signal (SIGSEGV), or an NTSTATUS of error severity (an
    // access violation).
#ifdef _WIN32
    const support::crash_kind& crashing = support::crashes[0];
#else
    const support::crash_kind& crashing = support::crashes[1];
#endif
    const std::string crash(crashing.action);
    const std::string crash_status(crashing.status);
    const std::string crash_remark(crashing.remark);
    // Before it crashes, the hook leaves a process running that let go of its streams: a daemon.
    // (A copy of the fixture that Windows starts keeps the hook's streams whatever it does, so
    // there the hook leaves nothing.)
#ifdef _WIN32
    const support::script hook = support::conforming().raw(crash);
    const std::size_t left = 0;
    const std::string left_remark;
#else
    const support::script hook = support::conforming().raw("daemon=600").raw(crash);
    const std::size_t left = 1;
    const std::string left_remark = "; left 1 process running; ended";
#endif
    testkit::command cmd = support::integration_with_hook(hook);
    cmd.arg("--format").arg("json");
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.status.code(), 101U) << output.err;
    std::vector<nlohmann::json> events;
    std::string_view rest = output.out.view();
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        ASSERT_NE(end, std::string_view::npos) << "a last line without its line feed: " << rest;
        events.push_back(nlohmann::json::parse(rest.substr(0, end)));
        rest.remove_prefix(end + 1);
    }
    ASSERT_EQ(events.size(), 10U) << output.out;
    EXPECT_EQ(events.front(),
              nlohmann::json({{"type", "suite"}, {"event", "started"}, {"test_count", 4}}));
    std::map<std::string, nlohmann::json> finished;
    std::set<std::string> started;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        const nlohmann::json& event = events[i];
        ASSERT_EQ(event.at("type"), "test") << event;
        const std::string name = event.at("name");
        if (event.at("event") == "started") {
            EXPECT_TRUE(started.insert(name).second) << "started twice: " << name;
            continue;
        }
        EXPECT_TRUE(started.contains(name)) << "finished before it started: " << name;
        EXPECT_TRUE(event.at("exec_time").is_number()) << event;
        EXPECT_EQ(event.value("hook_crashed", false), true) << event;
        EXPECT_EQ(event.value("hook_left_running", std::size_t{0}), left) << event;
        EXPECT_EQ(event.value("remark", ""), crash_remark + left_remark) << event;
        EXPECT_EQ(event.at("event"), "failed") << event;
        EXPECT_NE(event.value("context", "").find("\nreplay: "), std::string::npos) << event;
        finished[name] = event;
    }
    ASSERT_EQ(finished.size(), 4U) << output.out;
    EXPECT_EQ(finished["emits_auto_pick_on_clean_startup"].value("message", ""),
              "tolv plugin-session-start exited non-zero: status=" + crash_status + " stderr=");
    // A crash is no decline: the rejection tests fail on it too.
    for (const char* rejection :
         {"coexists_with_orvane_reorientation_on_clear", "rejects_silently_when_handoff_child",
          "rejects_thessa_wrapper_agent_type"}) {
        EXPECT_EQ(finished[rejection].value("message", ""),
                  "tolv plugin-session-start crashed: status=" + crash_status + " stderr=")
            << rejection;
    }
    nlohmann::json summary = events.back();
    EXPECT_TRUE(summary.at("exec_time").is_number()) << summary;
    summary.erase("exec_time");
    // Crashes are counted among the tests that passed, where the verdicts do not show them.
    EXPECT_EQ(summary, nlohmann::json({{"type", "suite"},
                                       {"event", "failed"},
                                       {"passed", 0},
                                       {"failed", 4},
                                       {"ignored", 0},
                                       {"interrupted", 0},
                                       {"hooks_crashed", 0},
                                       {"hooks_left_running", 4 * left},
                                       {"hooks_leftover_failures", 0},
                                       {"measured", 0},
                                       {"filtered_out", 0}}));
}

TEST(Executable, ColorsItsReportOnlyWhenAskedIntoAPipe) {
    for (const char* mode : {"auto", "always", "never"}) {
        testkit::command cmd = support::integration_with_hook(support::conforming());
        cmd.arg("--color").arg(mode).remove_env("NO_COLOR");
        const testkit::captured_output output = cmd.run();
        EXPECT_EQ(output.status.code(), 0U) << mode;
        EXPECT_EQ(has(output.out, "\x1b["), std::string_view(mode) == "always") << mode;
    }
}

// CTest knows each of the four tests by name, so that `ctest -R handoff` runs one. (The host's
// ctest is out of reach of a cross-compiled build.)
#ifdef CTEST_COMMAND
TEST(Discovery, RegistersTheFourTestsWithCTest) {
    testkit::command cmd(CTEST_COMMAND);
    cmd.arg("--test-dir")
        .arg(PROJECT_BINARY_DIR)
        .arg("-N")
        .arg("-R")
        .arg("^auto_pick_integration[.]");
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.status.code(), 0U) << output.err;
    for (const char* name : {"auto_pick_integration.coexists_with_orvane_reorientation_on_clear",
                             "auto_pick_integration.emits_auto_pick_on_clean_startup",
                             "auto_pick_integration.rejects_silently_when_handoff_child",
                             "auto_pick_integration.rejects_thessa_wrapper_agent_type"}) {
        EXPECT_TRUE(has(output.out, std::string(": ") + name + "\n")) << output.out;
    }
    EXPECT_TRUE(has(output.out, "Total Tests: 4\n")) << output.out;

    testkit::command one(CTEST_COMMAND);
    one.arg("--test-dir").arg(PROJECT_BINARY_DIR).arg("-N").arg("-R").arg("handoff");
    EXPECT_TRUE(has(one.run().out, "Total Tests: 1\n"));
}

#endif

}  // namespace
