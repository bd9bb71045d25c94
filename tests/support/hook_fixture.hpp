#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "testkit/harness/locate.hpp"
#include "testkit/os/process.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/harness_runs.hpp"
#include "tests/support/hook_script.hpp"

// The scripted fixture hook (tests/hooks/hook_fixture.cpp), which stands in for tolv.
namespace support {

// An envelope line as a conforming hook prints it.
inline constexpr std::string_view ENVELOPE =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<qor-live-auto-pick>"}})";

// The hook fixture program that the build produced.
inline std::filesystem::path fixture_path() {
    return testkit::built_executable_candidate("hook_fixture");
}

// Where the path `tolv` came from, as a run with TARGET_FILE_tolv=`tolv` says it. A relative path
// (as Bazel gives, from the runfiles directory) is taken against the current directory, which
// the child shares.
inline std::string tolv_provenance(const std::filesystem::path& tolv) {
    std::string text = "the path " + testkit::quote(testkit::to_utf8_lossy(tolv.native())) +
                       " came from TARGET_FILE_tolv";
    if (tolv.is_relative()) {
        text += ", relative to the current directory " +
                testkit::quote(testkit::to_utf8_lossy(std::filesystem::current_path().native()));
    }
    return text;
}

// The line that auto_pick_integration starts a run with on standard error, for a TARGET_FILE_tolv
// of `tolv`.
inline std::string under_test_line(const std::filesystem::path& tolv) {
    return "tolv under test: " + tolv_provenance(tolv) + "\n";
}

// A command that runs the fixture with the script `script_text`, as tests/hooks/hook_fixture.cpp
// reads it.
inline testkit::command fixture(std::string_view script_text) {
    testkit::command cmd(fixture_path());
    cmd.set_env("HOOK_FIXTURE", script_text);
    return cmd;
}

// The fixture as a conforming hook: the envelope for a clean start-up, silence otherwise. Tests of
// the harness run it in place of our tolv, so that only the tests about tolv fail when tolv does.
inline script conforming() {
    return script().raw("conform");
}

// Makes the fixture stand in for tolv, with `hook`, for one scope.
struct fixture_as_tolv {
    explicit fixture_as_tolv(const script& hook)
        : tolv("TARGET_FILE_tolv", fixture_path().native()),
          cache_variable("TARGET_CACHE_VARIABLE_tolv", std::nullopt),
          hook_script("HOOK_FIXTURE", testkit::to_os_string(hook.text())) {}
    scoped_env tolv;
    scoped_env cache_variable;
    scoped_env hook_script;
};

// auto_pick_integration as a child (see `harness_command`), with the fixture running `hook` as
// its tolv.
inline testkit::command integration_with_hook(const script& hook) {
    testkit::command cmd = harness_command();
    cmd.set_env_native("TARGET_FILE_tolv", fixture_path().native());
    cmd.set_env("HOOK_FIXTURE", hook.text());
    return cmd;
}

}  // namespace support
