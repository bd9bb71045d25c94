#pragma once

#include <filesystem>

namespace spillable_buffer_test {

// Checks, with GoogleTest's EXPECT macros, what `dir` shows of the one scratch file in it that
// holds bytes. That differs by platform: on POSIX systems the file has no name, so nothing shows
// (spillable_buffer_test_posix.cpp); Windows has no files without names, so one hidden name shows
// until the file is closed (spillable_buffer_test_windows.cpp).
void expect_listing_while_spilled(const std::filesystem::path& dir);

}  // namespace spillable_buffer_test
