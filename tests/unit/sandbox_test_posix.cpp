/*
 * Covers what holds for temporary directories on POSIX systems only. A home must have mode 0700,
 * and the parent directory is chosen from TEST_TMPDIR, TMPDIR and /tmp in turn. Each case sets
 * both variables, so the caller's own settings cannot affect the result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testkit/os/temp_dir.hpp"
#include "tests/auto_pick/sandbox.hpp"
#include "tests/support/environment.hpp"

namespace {

TEST(TempHome, IsCreatedForItsOwnerAlone) {
    const testkit::temp_dir home = auto_pick::temp_home();
    struct stat info {};
    ASSERT_EQ(::stat(home.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
}

// TEST_TMPDIR first, then TMPDIR, then /tmp; an empty setting counts as none, and a relative one
// is made absolute.
TEST(TempDir, TakesTheRunnersDirectoryThenTmpdirThenTmp) {
    struct setting_case {
        std::optional<std::string> test_tmpdir;
        std::optional<std::string> tmpdir;
        std::filesystem::path expected;
    };
    // With TEST_TMPDIR unset and TMPDIR empty, both are passed over and /tmp is left. Nothing is
    // created in these directories, so /runner and /shared are only names to compare.
    const setting_case cases[] = {
        {"/runner", "/shared", "/runner"},
        {std::nullopt, "/shared", "/shared"},
        {"", "/shared", "/shared"},
        {std::nullopt, std::nullopt, "/tmp"},
        {std::nullopt, "", "/tmp"},
        {"relative", "/shared", std::filesystem::current_path() / "relative"},
    };
    for (const setting_case& c : cases) {
        const support::scoped_env test_tmpdir("TEST_TMPDIR", c.test_tmpdir);
        const support::scoped_env tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(testkit::system_temp_directory(), c.expected)
            << c.test_tmpdir.value_or("(unset)") << " " << c.tmpdir.value_or("(unset)");
    }
}

}  // namespace
