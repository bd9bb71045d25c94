#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/os/windows.hpp"
#include "tests/support/files.hpp"
#include "tests/unit/spillable_buffer_test.hpp"

namespace spillable_buffer_test {

// The file keeps one hidden name while it is open, and the system deletes it with its last handle,
// also when the process is killed.
void expect_listing_while_spilled(const std::filesystem::path& dir) {
    ASSERT_EQ(support::entries_in(dir), 1U);
    const std::filesystem::path file = std::filesystem::directory_iterator(dir)->path();
    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << file;
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0U) << file;
}

}  // namespace spillable_buffer_test
