#include "testkit/os/spillable_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/os/error.hpp"
#include "testkit/os/os_string.hpp"
#include "testkit/os/scratch_file.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/support/files.hpp"
#include "tests/unit/spillable_buffer_test.hpp"

namespace {

using testkit::spillable_buffer;
using testkit::spillable_view;

constexpr std::size_t piece = spillable_view::piece_size;

// Every byte value, repeated to `size` bytes, so that a piece read back from the wrong place or
// a byte changed on the way shows.
std::string every_byte(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 256) % 256);
    }
    return bytes;
}

// What `view` hands out piece by piece, put back together, with the size of each piece.
std::string joined(spillable_view view, std::vector<std::size_t>& sizes) {
    std::string whole;
    view.for_each_piece([&](std::string_view chunk) {
        sizes.push_back(chunk.size());
        whole.append(chunk);
    });
    return whole;
}

// Bytes past the threshold go into a file and leave memory; those at or below it stay. Either way
// every byte reads back as it was, whole, piece by piece (none larger than a piece) and from any
// offset, and a read past the end gives what there is.
TEST(SpillableBuffer, SpillsOnlyPastItsThresholdAndReadsBackEveryByte) {
    struct spill_case {
        const char* label;
        std::size_t size;
        std::size_t threshold;
        bool spilled;
    };
    const spill_case cases[] = {
        {"empty", 0, 0, false},
        {"at the threshold", 10, 10, false},
        {"one byte past it", 11, 10, true},
        {"exactly one piece", piece, 1, true},
        {"two pieces and three bytes", 2 * piece + 3, 1, true},
    };
    const testkit::temp_dir dir = testkit::temp_dir::create();
    for (const spill_case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string bytes = every_byte(c.size);
        spillable_buffer buffer{testkit::byte_buffer(bytes)};
        EXPECT_EQ(buffer.spill(dir.path(), c.threshold), c.spilled);
        EXPECT_EQ(buffer.spilled(), c.spilled);
        EXPECT_EQ(buffer.size(), bytes.size());
        EXPECT_EQ(buffer.memory().size(), c.spilled ? 0U : bytes.size());

        const spillable_view view(buffer);
        std::vector<std::size_t> sizes;
        EXPECT_TRUE(joined(view, sizes) == bytes);
        for (const std::size_t size : sizes) {
            EXPECT_LE(size, c.spilled ? piece : bytes.size());
        }
        std::string storage;
        for (const std::size_t offset : {std::size_t{0}, c.size / 3, piece - 1, c.size}) {
            const std::size_t from = std::min(offset, c.size);
            EXPECT_TRUE(view.read(offset, 5, storage) == std::string_view(bytes).substr(from, 5))
                << "at " << offset;
        }
        EXPECT_EQ(view.read(c.size + 100, 5, storage), "");
    }
}

// While the file holds the bytes, its directory shows no more of it than the platform requires
// (see spillable_buffer_test.hpp); once the buffer is gone, it shows nothing.
TEST(SpillableBuffer, LeavesNothingInTheDirectory) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    {
        spillable_buffer buffer{testkit::byte_buffer(every_byte(5000))};
        ASSERT_TRUE(buffer.spill(dir.path(), 0));
        spillable_buffer_test::expect_listing_while_spilled(dir.path());
    }
    EXPECT_EQ(support::entries_in(dir.path()), 0U);
}

// Where no file can be made, the bytes stay in memory, all of them; a second try still can.
TEST(SpillableBuffer, KeepsItsBytesInMemoryWhenNoFileCanBeMade) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const std::string bytes = every_byte(3000);
    spillable_buffer buffer{testkit::byte_buffer(bytes)};
    EXPECT_FALSE(buffer.spill(dir.path() / "missing", 0));
    EXPECT_FALSE(buffer.spilled());
    EXPECT_TRUE(buffer.memory().view() == bytes);
    std::vector<std::size_t> sizes;
    EXPECT_TRUE(joined(buffer, sizes) == bytes);

    EXPECT_TRUE(buffer.spill(dir.path(), 0));
    EXPECT_TRUE(joined(buffer, sizes) == bytes);
}

// A read outside what was written is an error that names the file's directory, not a short read.
TEST(ScratchFile, AReadPastWhatWasWrittenIsAnErrorThatNamesIt) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    testkit::scratch_file file = testkit::scratch_file::create_in(dir.path());
    file.append("0123456789");
    char into[4] = {};
    file.read(6, into);
    EXPECT_EQ(std::string_view(into, 4), "6789");
    try {
        file.read(8, into);
        ADD_FAILURE() << "read past the end";
    } catch (const testkit::error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot read back the temporary file in " +
                      testkit::quote(testkit::to_utf8_lossy(dir.path().native())) +
                      ": bytes 8 to 12 lie past its 10 bytes");
    }
}

}  // namespace
