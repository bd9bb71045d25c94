/*
 * Checks byte_buffer through its public calls, against plain strings and, where storage must stay
 * in place, against raw pointers. A table of edits runs each one on a fresh buffer, and one helper
 * then compares the bytes, the size and the terminator. The separate tests cover what contents
 * alone cannot show: that a short prefix or a move leaves the bytes at their address, and that a
 * refused growth changes nothing.
 */
#include "testkit/os/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace {

using testkit::byte_buffer;

// What a buffer must hold after a sequence of edits, and the NUL that keeps `c_str` valid.
void expect_holds(const byte_buffer& buffer, std::string_view expected, const char* label) {
    EXPECT_EQ(buffer.view(), expected) << label;
    EXPECT_EQ(buffer.size(), expected.size()) << label;
    // strlen stops at the first NUL, so for the bytes a, NUL, b the size is 3 but the length
    // through c_str is 1.
    EXPECT_EQ(std::strlen(buffer.c_str()),
              expected.find('\0') == std::string_view::npos ? expected.size() : expected.find('\0'))
        << label;
}

struct edit_case {
    const char* label;
    void (*edit)(byte_buffer&);
    std::string expected;
};

// The table below builds expected texts from these two strings as it is initialized, so they must
// stay defined above it. Its lambdas become plain function pointers and cannot capture, so they
// reach the strings only at namespace scope.
const std::string long_prefix(1000, 'p');  // Longer than the room kept in front.
const std::string big(3 << 20, 'b');       // Past the size where huge pages are asked for.

const edit_case edit_cases[] = {
    {"nothing", [](byte_buffer&) {}, ""},
    {"append", [](byte_buffer& b) { b.append("abc"); }, "abc"},
    {"append twice", [](byte_buffer& b) { b += "ab", b += "cd"; }, "abcd"},
    {"prepend to empty", [](byte_buffer& b) { b.prepend("head"); }, "head"},
    {"prepend into the front room",
     [](byte_buffer& b) {
         b.append("body");
         b.prepend("head:");
     },
     "head:body"},
    {"prepend more than the front room",
     [](byte_buffer& b) {
         b.append("body");
         b.prepend(long_prefix);
         b.prepend("x");
     },
     "x" + long_prefix + "body"},
    {"append a part of itself while growing",
     [](byte_buffer& b) {
         b.append("0123456789");
         for (int i = 0; i < 20; ++i) {
             // The argument is a view of the buffer's own storage, so growth must copy from the
             // old block before giving it up. Twenty doublings take 10 bytes to 10,485,760.
             b.append(b.view());
         }
         b = byte_buffer(b.view().substr(0, 10));
         b.append(b.view().substr(2, 3));
     },
     "0123456789234"},
    {"prepend a part of itself",
     [](byte_buffer& b) {
         b.append("abc");
         b.prepend(b.view().substr(1));
     },
     "bcabc"},
    {"bytes read in place",
     [](byte_buffer& b) {
         b.append("<");
         const auto room = b.room_for(5);
         // A failed ASSERT returns from this lambda only; the loop in the test still compares the
         // buffer afterwards.
         ASSERT_GE(room.size(), 5U);
         std::memcpy(room.data(), "12345", 5);
         b.commit(5);
         b.append(">");
     },
     "<12345>"},
    {"NUL inside", [](byte_buffer& b) { b.append(std::string_view("a\0b", 3)); },
     std::string("a\0b", 3)},
    {"clear",
     [](byte_buffer& b) {
         b.append("gone");
         b.clear();
         b.append("new");
     },
     "new"},
    {"large, then a prefix",
     [](byte_buffer& b) {
         b.append(big);
         b.append("!");
         b.prepend("head ");
     },
     "head " + big + "!"},
};

TEST(ByteBuffer, HoldsWhatWasWrittenInOrder) {
    for (const edit_case& c : edit_cases) {
        byte_buffer buffer;
        c.edit(buffer);
        expect_holds(buffer, c.expected, c.label);
    }
}

TEST(ByteBuffer, APrefixThatFitsInFrontMovesNothing) {
    byte_buffer buffer(std::string(1 << 20, 'x'));
    const char* const body = buffer.data();
    buffer.prepend("failure: ");
    EXPECT_EQ(buffer.data() + std::strlen("failure: "), body);
    EXPECT_TRUE(buffer.view().starts_with("failure: x"));
}

TEST(ByteBuffer, GrowingWhileReadingInPlaceKeepsEveryByte) {
    // As a reader fills it: room asked for in pieces, each piece a different byte.
    byte_buffer buffer;
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        // Each round asks for 65,536 bytes but commits only 50,000 to 50,299, so the next piece
        // must start where the committed bytes end, not where the room did.
        const auto room = buffer.room_for(64 * 1024);
        const std::size_t n = 50'000 + static_cast<std::size_t>(i);
        std::memset(room.data(), 'a' + i % 26, n);
        buffer.commit(n);
        expected.append(n, static_cast<char>('a' + i % 26));
    }
    EXPECT_TRUE(buffer == expected);
}

TEST(ByteBuffer, MovingHandsOverTheBytesAndLeavesAnEmptyBuffer) {
    byte_buffer first("text");
    const char* const storage = first.data();
    byte_buffer second(std::move(first));
    EXPECT_EQ(second.data(), storage);
    EXPECT_TRUE(first.empty());  // The moved-from state is part of the interface.
    EXPECT_STREQ(first.c_str(), "");
    byte_buffer third("other");
    third = std::move(second);
    EXPECT_EQ(third.data(), storage);
    EXPECT_TRUE(second.empty());
    std::ostringstream printed;
    printed << third;
    EXPECT_EQ(printed.str(), "text");
}

TEST(ByteBuffer, AnImpossibleSizeIsBadAllocAndChangesNothing) {
    byte_buffer buffer("kept");
    // Added to the 4 bytes held, the largest size_t would wrap round to 3; half of it does not
    // wrap but is still more than can be allocated.
    EXPECT_THROW(buffer.room_for(static_cast<std::size_t>(-1)), std::bad_alloc);
    EXPECT_THROW(buffer.room_for(static_cast<std::size_t>(-1) / 2), std::bad_alloc);
    expect_holds(buffer, "kept", "after a failed growth");
}

}  // namespace
