/*
 * Lets a unit test run the hook fixture in tolv's place: one environment variable names the
 * program, another carries its script, and counting a directory's entries afterwards shows what a
 * run left there.
 */
#pragma once

#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/harness/harness.hpp"
#include "tests/conformance/hook_script.hpp"
#include "tests/unit/harness_support.hpp"
#include "tests/unit/test_support.hpp"

namespace unit {

namespace fs = std::filesystem;

inline const std::string envelope =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<qor-live-auto-pick>"}})";

// Makes the fixture stand in for tolv, with `script`, for one scope.
struct fixture_as_tolv {
    explicit fixture_as_tolv(const conformance::script& script)
        : tolv("TARGET_FILE_tolv", unit::fixture_path().native()),
          hook("HOOK_FIXTURE", testkit::to_os_string(script.text())) {}
    scoped_env tolv;
    scoped_env hook;
};

inline std::size_t entries_in(const fs::path& dir) {
    // Counts direct entries only, without descending; a directory that cannot be opened throws
    // filesystem_error.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace unit
