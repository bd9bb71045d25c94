/*
 * Tests the pieces that isolate a scenario: a lock on the environment, a temporary home, and a
 * guard that points QOR_HOME at that home. They are taken in that order and released in reverse,
 * on a normal return as well as when a failed check throws. Further tests cover the temporary
 * directory beneath them (naming, ownership, removal, errors and choice of parent) and the
 * environment setter's refusals. The environment belongs to the whole process, so tests that
 * change it must put it in a known state themselves.
 */
#include "tests/auto_pick/sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testkit/harness/assert.hpp"
#include "testkit/os/env.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"
#include "tests/support/hook_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::os_string;

const os_string qor_home = testkit::to_os_string("QOR_HOME");

// No value removes the variable, while an empty string sets it to empty; the restore test needs
// these as two different states.
void set_qor_home(const std::optional<os_string>& value) {
    if (value) {
        testkit::env::set(qor_home, *value);
    } else {
        testkit::env::remove(qor_home);
    }
}

// A scenario's set-up, a look at QOR_HOME while it runs, and (optionally) a failure.
fs::path run_sandboxed(bool fail_after_guard) {
    // Order matters: destruction runs backwards, so the variable is restored before the home is
    // deleted, and both happen while the lock is still held.
    const auto lock = auto_pick::env_lock();
    const testkit::temp_dir home = auto_pick::temp_home();
    const auto_pick::HomeVarGuard guard(home.path());
    EXPECT_EQ(testkit::env::get(qor_home), home.path().native());
    if (fail_after_guard) {
        testkit::fail("check failed");
    }
    // The path is copied out before the locals are destroyed, so the caller gets the name of a
    // directory that is already gone.
    return home.path();
}

TEST(HomeVarGuard, RestoresTheEarlierStateExactly) {
    // Unset, ordinary, empty and not valid Unicode: a guard that treated empty as unset, or
    // converted the value to UTF-8 and back, would fail here.
    const std::optional<os_string> earlier_states[] = {
        std::nullopt,
        testkit::to_os_string("/some/where"),
        testkit::to_os_string(""),
        support::not_unicode(),
    };
    // Each earlier state is tried with both ways out of the scenario, which makes eight runs.
    for (const bool failing : {false, true}) {
        for (const std::optional<os_string>& earlier : earlier_states) {
            set_qor_home(earlier);
            fs::path home;
            try {
                home = run_sandboxed(failing);
                EXPECT_FALSE(failing);
            } catch (const testkit::assertion_failure& failure) {
                EXPECT_TRUE(failing);
                EXPECT_EQ(failure.message(), "check failed");
            }
            EXPECT_EQ(testkit::env::get(qor_home), earlier)
                << "earlier: " << testing::PrintToString(earlier) << ", failing: " << failing;
        }
    }
    testkit::env::remove(qor_home);
}

TEST(Sandbox, ReleasesEverythingWhenTheBodyFails) {
    // Declared outside the try block so that the path outlives the unwinding that deletes the
    // directory.
    fs::path seen_home;
    try {
        const auto lock = auto_pick::env_lock();
        const testkit::temp_dir home = auto_pick::temp_home();
        const auto_pick::HomeVarGuard guard(home.path());
        seen_home = home.path();
        testkit::fail("boom");
    } catch (const testkit::assertion_failure&) {
    }
    EXPECT_FALSE(fs::exists(seen_home));
    // The lock is free again: taking it from another thread does not block for ever.
    std::thread other([] { const auto lock = auto_pick::env_lock(); });
    // If the lock were still held, this would hang rather than report a failure.
    other.join();
}

// Plain ranges do not depend on the locale and, unlike std::isalnum, accept a negative char.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

TEST(TempHome, IsANewPrivateEmptyDirectoryDirectlyInsideTheTemporaryDirectory) {
    fs::path first_path;
    {
        const testkit::temp_dir first = auto_pick::temp_home();
        const testkit::temp_dir second = auto_pick::temp_home();
        first_path = first.path();
        // Pointers, because a braced list of temp_dir objects would have to copy them and the type
        // is move-only.
        for (const testkit::temp_dir* home : {&first, &second}) {
            const fs::path& path = home->path();
            EXPECT_TRUE(path.is_absolute());
            EXPECT_EQ(path.parent_path(), testkit::system_temp_directory());
            const std::string name = path.filename().string();
            // Four characters of ".tmp" and six letters or digits. The assertion also guards
            // begin() + 4 below.
            ASSERT_EQ(name.size(), 10U);
            EXPECT_TRUE(name.starts_with(".tmp"));
            EXPECT_TRUE(std::all_of(name.begin() + 4, name.end(), is_name_char)) << name;
            EXPECT_TRUE(fs::is_directory(path));
            EXPECT_TRUE(fs::is_empty(path));
        }
        EXPECT_NE(first.path(), second.path());
        // Leaves a file and nested directories behind, so the removal at the end of the block has
        // to be recursive.
        std::ofstream(first.path() / "file") << "content";
        fs::create_directories(first.path() / "a" / "b");
    }
    EXPECT_FALSE(fs::exists(first_path));
}

TEST(TempHome, RemovalNeverFollowsAPlantedLink) {
    const testkit::temp_dir outside = testkit::temp_dir::create();
    fs::create_directory(outside.path() / "dir");
    std::ofstream(outside.path() / "dir" / "keep") << "keep";
    std::ofstream(outside.path() / "file") << "keep";

    fs::path home_path;
    {
        const testkit::temp_dir home = auto_pick::temp_home();
        home_path = home.path();
        fs::create_directory(home.path() / "nested");
        // The last argument is true for a link to a directory and false for one to a file, a
        // distinction Windows makes. Only this first link may skip the test; once it works, the
        // others must too.
        if (!support::try_symlink(outside.path() / "dir", home.path() / "nested" / "to_dir",
                                  true)) {
            GTEST_SKIP() << "symbolic links cannot be made here";
        }
        ASSERT_TRUE(support::try_symlink(outside.path() / "file", home.path() / "to_file", false));
        ASSERT_TRUE(support::try_symlink(outside.path(), home.path() / "to_outside", true));
    }
    // symlink_status does not follow links, so a dangling link left at this path would still count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_path)));
    EXPECT_TRUE(fs::exists(outside.path() / "dir" / "keep"));
    EXPECT_TRUE(fs::exists(outside.path() / "file"));
}

TEST(TempDir, IsMoveOnlyWithAnEmptyState) {
    testkit::temp_dir first = testkit::temp_dir::create();
    // Copied before the move, since first no longer holds the path afterwards.
    const fs::path path = first.path();
    testkit::temp_dir second = std::move(first);
    EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): the empty state is the point.
    EXPECT_EQ(second.path(), path);
    EXPECT_TRUE(fs::exists(path));
    testkit::temp_dir third;
    third = std::move(second);
    EXPECT_TRUE(fs::exists(path));
    // Removing early also empties the object, so its destructor has nothing left to delete.
    third.remove();
    EXPECT_TRUE(third.empty());
    EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, ReportsTheSystemErrorAndThePathWhenItCannotBeMade) {
    const testkit::temp_dir parent = testkit::temp_dir::create();
    const fs::path missing = parent.path() / "missing";
    try {
        testkit::temp_dir::create_in(missing);
        FAIL() << "created a directory inside a missing one";
    } catch (const testkit::os_error& e) {
        EXPECT_EQ(e.kind(), testkit::error_kind::not_found);
        // The quoted path of the name tried, then the kind, the system's text and the code.
        const std::string tried = testkit::quote((missing / ".tmp").string());
        const std::string what = e.what();
        // Dropping the closing quote leaves a prefix that fits any name tried, as more characters
        // follow ".tmp".
        EXPECT_TRUE(what.starts_with("cannot create temporary directory " +
                                     tried.substr(0, tried.size() - 1)))
            << what;
        EXPECT_TRUE(what.ends_with(": not found: " + testkit::system_message(e.code()) +
                                   " (os error " + std::to_string(e.code()) + ")"))
            << what;
    }
}

TEST(Env, RejectsNamesAndValuesTheSystemCannotHold) {
    using support::os;
    EXPECT_THROW(testkit::env::set(os(""), os("x")), testkit::os_error);
    EXPECT_THROW(testkit::env::set(os("A=B"), os("x")), testkit::os_error);
    // The explicit length of 3 keeps the NUL inside the string; the system's environment strings
    // end at the first NUL.
    EXPECT_THROW(testkit::env::set(os("NAME"), os(std::string("a\0b", 3))), testkit::os_error);
    try {
        testkit::env::set(os("BAD=NAME"), os("value"));
        FAIL() << "set a variable named BAD=NAME";
    } catch (const testkit::os_error& e) {
        EXPECT_EQ(e.kind(), testkit::error_kind::invalid_input);
        EXPECT_EQ(std::string(e.what()),
                  "cannot set environment variable BAD=NAME to \"value\": invalid input: " +
                      testkit::system_message(e.code()) + " (os error " + std::to_string(e.code()) +
                      ")");
    }
}

// A test runner's own directory (Bazel's TEST_TMPDIR) takes every temporary directory, the homes
// included; an empty setting names none.
TEST(TempDir, GoesIntoTheTestRunnersDirectoryWhenItNamesOne) {
    const testkit::temp_dir runner_dir = testkit::temp_dir::create();
    fs::path platform_dir;
    {
        const support::scoped_env unset("TEST_TMPDIR", std::nullopt);
        // Read with TEST_TMPDIR unset, this is the fallback that the empty and unset cases below
        // expect.
        platform_dir = testkit::detail::platform_temp_directory();
    }
    struct setting_case {
        std::optional<os_string> value;
        fs::path expected;
    };
    const setting_case cases[] = {
        {runner_dir.path().native(), runner_dir.path()},
        {os_string(), platform_dir},
        {std::nullopt, platform_dir},
    };
    for (const setting_case& c : cases) {
        const support::scoped_env setting("TEST_TMPDIR", c.value);
        EXPECT_EQ(testkit::system_temp_directory(), c.expected);
        const testkit::temp_dir home = auto_pick::temp_home();
        EXPECT_EQ(home.path().parent_path(), c.expected);
    }
}

}  // namespace
