#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/files.hpp"
#include "tests/unit/spillable_buffer_test.hpp"

namespace spillable_buffer_test {

// The file has no name from the start (O_TMPFILE, or a name removed at once), so that nothing is
// left behind however the process ends.
void expect_listing_while_spilled(const std::filesystem::path& dir) {
    EXPECT_EQ(support::entries_in(dir), 0U);
}

}  // namespace spillable_buffer_test
