// The faults a hook can throw at the tests: the tests must still report the truth, without
// crashing, hanging on their own account, leaking a home, or losing a byte of output.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/assert.hpp"
#include "testkit/env.hpp"
#include "testkit/harness.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "tests/auto_pick_integration.hpp"
#include "tests/conformance/hook_script.hpp"
#include "tests/unit/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using unit::fixture;
using unit::scoped_env;

const std::string envelope =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<qor-live-auto-pick>"}})";

struct run_output {
    int status;
    std::string out;
};

run_output run_registry(std::span<const testkit::test_descriptor> tests,
                        std::vector<std::string> args) {
    args.insert(args.begin(), "auto_pick_integration");
    std::ostringstream out;
    std::ostringstream err;
    const int status = testkit::run_tests(tests, args, out, err);
    return {status, out.str()};
}

// Makes the fixture stand in for tolv, with `script`, for one scope.
struct fixture_as_tolv {
    explicit fixture_as_tolv(const conformance::script& script)
        : tolv("TARGET_FILE_tolv", unit::fixture_path().native()),
          hook("HOOK_FIXTURE", script.text()) {}
    scoped_env tolv;
    scoped_env hook;
};

std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(Faults, TheRunWaitsForAGrandchildThatHoldsTheOutputOpen) {
    const testkit::captured_output output = fixture("grandchild=2;out=parent done\\n").run();
    EXPECT_TRUE(output.status.success());
    EXPECT_EQ(output.out, "parent done\ngrandchild done\n");
}

TEST(Faults, AHookThatClosesItsInputAtOnceNeverHurtsTheRun) {
    const std::string payload(256 * 1024, 'p');
    for (int i = 0; i < 200; ++i) {
        testkit::command cmd = fixture("stdin=close;exit=5");
        cmd.stdin_bytes(payload);
        const testkit::captured_output output = cmd.run();
        ASSERT_EQ(output.status.code(), 5U) << "run " << i;
    }
}

TEST(Faults, AHugeFailingHookHasEveryByteOfItsStandardErrorInTheMessage) {
    const fixture_as_tolv tolv(conformance::script().raw("bulk=256").exit(3));
    try {
        auto_pick::emits_auto_pick_on_clean_startup();
        FAIL() << "passed";
    } catch (const testkit::assertion_failure& failure) {
        const std::string prefix =
            "tolv plugin-session-start exited non-zero: status=exit status: 3 stderr=";
        const std::string& message = failure.message();
        ASSERT_EQ(message.size(), prefix.size() + (256U << 20));
        EXPECT_EQ(message.compare(0, prefix.size(), prefix), 0);
        EXPECT_EQ(message.find_first_not_of('x', prefix.size()), std::string::npos);
    }
}

TEST(Faults, AnUnremovableHomeChangesNoOutcomeAndNothingElseGoes) {
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    std::ofstream(tmp.path() / "sentinel") << "keep";
    {
        const scoped_env tmpdir("TMPDIR", tmp.path().native());
        const fixture_as_tolv tolv(conformance::script().raw("lock-home"));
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

TEST(Faults, APlantedLinkOutOfTheHomeIsNeverFollowed) {
    const testkit::temp_dir outside = testkit::temp_dir::create();
    fs::create_directory(outside.path() / "precious");
    std::ofstream(outside.path() / "precious" / "file") << "keep";
    const fixture_as_tolv tolv(conformance::script().raw(
        "link=" + conformance::script::escape((outside.path() / "precious").string())));
    EXPECT_NO_THROW(auto_pick::rejects_silently_when_handoff_child());
    EXPECT_TRUE(fs::exists(outside.path() / "precious" / "file"));
    EXPECT_EQ(entries_in(outside.path() / "precious"), 1U);
}

TEST(Faults, TheTestProcessEnvironmentIsAsItWasAfterwards) {
    const testkit::os_string not_utf8 = "/qor\xFF\xFE";
    const std::optional<testkit::os_string> qor_home_states[] = {"", not_utf8, std::nullopt};
    const char* const removed[] = {"TOLV_HANDOFF_CHILD", "QOR_TRAMPOLINE_GUARD",
                                   "TOLV_ECHO_COMMUNE", "TOLV_SKIP_RESUME",
                                   "ZORIRI_CODE_TEAM_NAME"};
    std::vector<std::unique_ptr<scoped_env>> inherited;
    for (const char* name : removed) {
        inherited.push_back(std::make_unique<scoped_env>(name, std::string("set-") + name));
    }
    for (const std::optional<testkit::os_string>& qor_home : qor_home_states) {
        const scoped_env home("QOR_HOME", qor_home);
        const run_output result = run_registry(auto_pick::test_registry(), {});
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(testkit::env::get("QOR_HOME"), qor_home);
        for (const char* name : removed) {
            EXPECT_EQ(testkit::env::get(name), std::string("set-") + name);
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
    const scoped_env tmpdir("TMPDIR", tmp.path().native());
    const fixture_as_tolv tolv(conformance::script().out(envelope).raw("random-exit"));
    // One cycle first, so that whatever a runtime starts lazily on first use (a sanitizer's
    // background thread, say) is there before the counting starts.
    run_registry(std::span(tests).first(1), {});
    const std::size_t descriptors_before = open_descriptors();
    const std::size_t threads_before = running_threads();

    const run_output result = run_registry(tests, {"--test-threads", "4", "-q"});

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
