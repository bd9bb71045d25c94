/*
 * Checks through POSIX stat that a temporary home has mode 0700, which gives group and others no
 * access.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/os/temp_dir.hpp"
#include "tests/auto_pick/sandbox.hpp"

namespace {

TEST(TempHome, IsCreatedForItsOwnerAlone) {
    const testkit::temp_dir home = auto_pick::temp_home();
    struct stat info {};
    ASSERT_EQ(::stat(home.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
}

}  // namespace
