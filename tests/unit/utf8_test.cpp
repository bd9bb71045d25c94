#include "testkit/os/utf8.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

namespace {

struct decode_case {
    const char* label;
    std::string bytes;
    std::string text;  // "?" stands for U+FFFD.
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const decode_case& c, std::ostream* os) {
    *os << c.label;
}

std::string with_replacements(std::string text) {
    std::string out;
    for (const char c : text) {
        if (c == '?') {
            out += testkit::replacement_character;
        } else {
            out += c;
        }
    }
    return out;
}

class DecodeUtf8Lossy : public testing::TestWithParam<decode_case> {};

TEST_P(DecodeUtf8Lossy, ReplacesEachMaximalIllFormedSubpartWithOneReplacementCharacter) {
    const decode_case& c = GetParam();
    EXPECT_EQ(testkit::decode_utf8_lossy(c.bytes), with_replacements(c.text)) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    UnicodeCases, DecodeUtf8Lossy,
    testing::Values(decode_case{"empty", "", ""},
                    decode_case{"ascii", "plain text\n", "plain text\n"},
                    decode_case{"standard's example",
                                "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                                "a???b?c??d"},
                    decode_case{"lone FF",
                                "a\xFF"
                                "b",
                                "a?b"},
                    decode_case{"truncated 3-byte at end", "\xE2\x82", "?"},
                    decode_case{"truncated 3-byte then ascii",
                                "\xE2\x82"
                                "a",
                                "?a"},
                    decode_case{"truncated 4-byte", "\xF0\x9F\x98", "?"},
                    decode_case{"overlong 2-byte", "\xC0\xAF", "??"},
                    decode_case{"overlong 3-byte", "\xE0\x80\xAF", "???"},
                    decode_case{"overlong 4-byte", "\xF0\x80\x80\xAF", "????"},
                    decode_case{"surrogate", "\xED\xA0\x80", "???"},
                    decode_case{"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
                    decode_case{"5-byte form", "\xF8\x88\x80\x80\x80", "?????"},
                    decode_case{"lone continuation", "\x80", "?"}, decode_case{"FF", "\xFF", "?"},
                    decode_case{"long ascii run then invalid", std::string(37, 'x') + "\xFF",
                                std::string(37, 'x') + "?"}),
    [](const testing::TestParamInfo<decode_case>& info) {
        std::string name;
        for (const char c : std::string_view(info.param.label)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(DecodeUtf8Lossy, KeepsWellFormedInputUnchanged) {
    const std::string cases[] = {
        "\xEF\xBF\xBD",                       // a real U+FFFD
        "\xF0\x90\x80\x80",                   // U+10000
        "\xF4\x8F\xBF\xBF",                   // U+10FFFF, the last scalar value
        "\xED\x9F\xBF",                       // U+D7FF, just below the surrogates
        "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC 1",  // mixed
        std::string("nul\0inside", 10),
    };
    for (const std::string& bytes : cases) {
        EXPECT_TRUE(testkit::is_valid_utf8(bytes));
        EXPECT_EQ(testkit::decode_utf8_lossy(bytes), bytes);
    }
}

TEST(DecodeUtf8Lossy, MovesWellFormedInputWithoutCopying) {
    std::string bytes(1 << 20, 'a');
    const char* const storage = bytes.data();
    const std::string text = testkit::decode_utf8_lossy(std::move(bytes));
    EXPECT_EQ(text.data(), storage);
}

TEST(DecodeUtf8Lossy, DecodesABufferAsItDecodesAString) {
    // Well-formed: the same buffer comes back. Ill-formed: a new one, decoded alike.
    testkit::byte_buffer valid(std::string(1 << 20, 'a'));
    const char* const storage = valid.data();
    EXPECT_EQ(testkit::decode_utf8_lossy(std::move(valid)).data(), storage);

    std::string bytes(100'000, 'a');
    for (std::size_t i = 0; i < bytes.size(); i += 97) {
        bytes[i] = '\xFF';
    }
    bytes += "\xE2\x82";  // A truncated sequence at the very end.
    EXPECT_TRUE(testkit::decode_utf8_lossy(testkit::byte_buffer(bytes)) ==
                testkit::decode_utf8_lossy(bytes));
}

// Text of `length` bytes: `filler` (one character) repeated, after as many ASCII letters as
// make up the length exactly, so that what follows starts at byte `length`.
std::string text_of_length(std::size_t length, std::string_view filler) {
    std::string text(length % filler.size(), 'a');
    while (text.size() < length) {
        text += filler;
    }
    return text;
}

// One character each of 1 to 4 bytes; text made of them puts character boundaries everywhere
// in the vector path's 32-byte blocks.
const std::string_view fillers[] = {"x", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};

struct ill_formed {
    const char* label;
    std::string_view bytes;
    std::size_t replacements;  // how many U+FFFD stand for it
};

const ill_formed ill_formed_sequences[] = {
    {"FF", "\xFF", 1},
    {"lone continuation", "\x80", 1},
    {"two lone continuations", "\x80\xBF", 2},
    {"truncated 2-byte", "\xC3", 1},
    {"truncated 3-byte", "\xE2\x82", 1},
    {"truncated 4-byte", "\xF0\x9F\x98", 1},
    {"overlong 2-byte", "\xC0\xAF", 2},
    {"overlong 3-byte", "\xE0\x80\xAF", 3},
    {"overlong 4-byte", "\xF0\x80\x80\xAF", 4},
    {"surrogate", "\xED\xA0\x80", 3},
    {"above U+10FFFF", "\xF4\x90\x80\x80", 4},
    {"F5 lead", "\xF5\x80\x80\x80", 4},
    {"5-byte form", "\xF8\x88\x80\x80\x80", 5},
};

// Every ill-formed sequence at every offset from 0 to 100 (across the 32- and 64-byte block
// boundaries of the vector path), in text of each width, followed by more than a block of text:
// decoding gives the text around it unchanged and one U+FFFD per maximal subpart, and the valid
// prefix ends exactly at the sequence.
TEST(DecodeUtf8Lossy, FindsIllFormedSequencesAtEveryOffsetAroundBlockBoundaries) {
    for (const ill_formed& bad : ill_formed_sequences) {
        for (const std::string_view filler : fillers) {
            const std::string after = "z" + text_of_length(40, filler);
            for (std::size_t offset = 0; offset <= 100; ++offset) {
                const std::string before = text_of_length(offset, filler);
                std::string expected = before;
                for (std::size_t i = 0; i < bad.replacements; ++i) {
                    expected += testkit::replacement_character;
                }
                expected += after;
                const std::string bytes = before + std::string(bad.bytes) + after;
                EXPECT_EQ(testkit::valid_utf8_prefix(bytes), offset)
                    << bad.label << " at " << offset << " after width " << filler.size();
                EXPECT_EQ(testkit::decode_utf8_lossy(bytes), expected)
                    << bad.label << " at " << offset << " after width " << filler.size();
                // At the very end, where a truncated sequence is cut off by the end of the data.
                EXPECT_EQ(testkit::decode_utf8_lossy(before + std::string(bad.bytes)),
                          expected.substr(0, expected.size() - after.size()))
                    << bad.label << " at the end, at " << offset << " after width "
                    << filler.size();
            }
        }
    }
}

// A well-formed character of each width at every offset from 0 to 100, so that it straddles each
// block boundary in turn, in ASCII and in text of its own width: valid, and kept unchanged.
TEST(DecodeUtf8Lossy, KeepsCharactersThatStraddleBlockBoundaries) {
    for (const std::string_view character : fillers) {
        for (const std::string_view filler : fillers) {
            for (std::size_t offset = 0; offset <= 100; ++offset) {
                const std::string bytes = text_of_length(offset, filler) + std::string(character) +
                                          text_of_length(70, filler);
                EXPECT_TRUE(testkit::is_valid_utf8(bytes))
                    << "width " << character.size() << " at " << offset;
                EXPECT_EQ(testkit::decode_utf8_lossy(bytes), bytes)
                    << "width " << character.size() << " at " << offset;
            }
        }
    }
}

TEST(IllFormedPrefix, IsTheLengthOfTheMaximalSubpartOrZero) {
    EXPECT_EQ(testkit::ill_formed_prefix(""), 0U);
    EXPECT_EQ(testkit::ill_formed_prefix("a\xFF"), 0U);
    EXPECT_EQ(testkit::ill_formed_prefix("\xC3\xA9"), 0U);
    EXPECT_EQ(testkit::ill_formed_prefix("\xFF"), 1U);
    EXPECT_EQ(testkit::ill_formed_prefix("\xE2\x82"), 2U);
    EXPECT_EQ(testkit::ill_formed_prefix("\xF0\x9F\x98z"), 3U);
    EXPECT_EQ(testkit::ill_formed_prefix("\xE0\x80\xAF"), 1U);
}

TEST(ValidUtf8Prefix, StopsAtTheFirstIllFormedByte) {
    EXPECT_EQ(testkit::valid_utf8_prefix("abc\xC3\xA9\xFFzz"), 5U);
    EXPECT_EQ(testkit::valid_utf8_prefix("\xE2\x82"), 0U);
    EXPECT_EQ(testkit::valid_utf8_prefix("abc"), 3U);
}

}  // namespace
