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

TEST(ValidUtf8Prefix, StopsAtTheFirstIllFormedByte) {
    EXPECT_EQ(testkit::valid_utf8_prefix("abc\xC3\xA9\xFFzz"), 5U);
    EXPECT_EQ(testkit::valid_utf8_prefix("\xE2\x82"), 0U);
    EXPECT_EQ(testkit::valid_utf8_prefix("abc"), 3U);
}

}  // namespace
