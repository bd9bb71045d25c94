/*
 * Checks how a hook's output is cut into lines and how the one envelope line is picked from it.
 * Tables give input beside expected result, first for split_lines and then for find_envelope_line,
 * whose failure is a thrown assertion_failure with both streams in its message. Pointer
 * comparisons check that the results are views into the caller's text, so that text must outlive
 * them.
 */
#include "tests/auto_pick/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/harness/assert.hpp"

namespace {

using auto_pick::find_envelope_line;
using auto_pick::split_lines;

struct split_case {
    std::string text;
    std::vector<std::string> lines;
};

TEST(SplitLines, FollowsTheLineRules) {
    // A line feed ends a line rather than separating two, so "one\n" is one line and "\n" is one
    // empty line. Just one carriage return goes, and only directly before a line feed: "two
    // returns\r\r\n" keeps its first, and a return at the very end of the text stays.
    const split_case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"one\ntwo", {"one", "two"}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"lone\rcarriage\n", {"lone\rcarriage"}},
        {"two returns\r\r\n", {"two returns\r"}},
        {"last ends with return\r", {"last ends with return\r"}},
        {"\r\n", {""}},
    };
    for (const split_case& c : cases) {
        const std::vector<std::string_view> lines = split_lines(c.text);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines)
            << "text: " << testing::PrintToString(c.text);
    }
}

TEST(SplitLines, YieldsViewsIntoTheText) {
    const std::string text = "first\r\nsecond";
    const std::vector<std::string_view> lines = split_lines(text);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].data(), text.data());
    // "first\r\n" takes 7 bytes, so the second view starts at offset 7, past both bytes of the
    // line ending.
    EXPECT_EQ(lines[1].data(), text.data() + 7);
}

struct envelope_case {
    const char* label;
    std::string out;
    std::string line;
};

TEST(FindEnvelopeLine, PicksTheFirstLineWithBothMarks) {
    // Both marks must be on the same line, in either order and with anything around them. A lone
    // carriage return does not end a line, so marks on its two sides still count as together.
    const envelope_case cases[] = {
        {"single line", R"({"hookSpecificOutput":{"x":"<qor-live-auto-pick>"}})",
         R"({"hookSpecificOutput":{"x":"<qor-live-auto-pick>"}})"},
        {"marks in either order, among other lines",
         "noise\nqor-live-auto-pick hookSpecificOutput\n", "qor-live-auto-pick hookSpecificOutput"},
        {"crlf is stripped", "hookSpecificOutput qor-live-auto-pick\r\nafter\r\n",
         "hookSpecificOutput qor-live-auto-pick"},
        {"last line without line feed", "a\nhookSpecificOutput qor-live-auto-pick",
         "hookSpecificOutput qor-live-auto-pick"},
        {"lone carriage return joins", "hookSpecificOutput\rqor-live-auto-pick\n",
         "hookSpecificOutput\rqor-live-auto-pick"},
        {"first of two",
         "hookSpecificOutput qor-live-auto-pick 1\nhookSpecificOutput qor-live-auto-pick 2\n",
         "hookSpecificOutput qor-live-auto-pick 1"},
        {"escaped brackets still chosen", R"(hookSpecificOutput \u003cqor-live-auto-pick\u003e)",
         R"(hookSpecificOutput \u003cqor-live-auto-pick\u003e)"},
    };
    for (const envelope_case& c : cases) {
        testkit::byte_buffer out(c.out);
        const std::string_view line = find_envelope_line(out, "ignored");
        EXPECT_EQ(line, c.line) << c.label;
        // A view into the buffer that was searched, never a copy.
        EXPECT_TRUE(line.data() >= out.data() &&
                    line.data() + line.size() <= out.data() + out.size())
            << c.label;
    }
}

TEST(FindEnvelopeLine, FailsWithBothStreamsWhenNoLineHasBothMarks) {
    // In turn: no text at all, the marks on separate lines, each mark in the wrong case, and a
    // mark broken by the three UTF-8 bytes of the replacement character.
    const std::string no_envelope[] = {
        "",
        "hookSpecificOutput\nqor-live-auto-pick\n",
        "HookSpecificOutput qor-live-auto-pick\n",
        "hookSpecificOutput QOR-LIVE-AUTO-PICK\n",
        "hookSpecificOutput qor-live-auto\xEF\xBF\xBDpick\n",
    };
    for (const std::string& out : no_envelope) {
        try {
            testkit::byte_buffer buffer(out);
            find_envelope_line(buffer, "stderr text\n");
            // Reached only when the search did not throw; without it, a line wrongly found would
            // let the case pass unnoticed.
            ADD_FAILURE() << "found an envelope line in " << testing::PrintToString(out);
        } catch (const testkit::assertion_failure& failure) {
            // The output is quoted whole and followed by a line feed of its own, so empty output
            // leaves a blank line before "stderr:".
            EXPECT_EQ(failure.message(),
                      "expected stdout to contain a hookSpecificOutput line with "
                      "<qor-live-auto-pick>; got stdout:\n" +
                          out + "\nstderr:\nstderr text\n");
        }
    }
}

TEST(FindEnvelopeLine, IgnoresStandardError) {
    // The standard error passed here would match if it were searched, so the throw shows that it
    // serves only the message.
    testkit::byte_buffer empty;
    EXPECT_THROW(find_envelope_line(empty, "hookSpecificOutput qor-live-auto-pick\n"),
                 testkit::assertion_failure);
}

TEST(Contains, IsAnExactByteSearch) {
    EXPECT_TRUE(auto_pick::contains("xx<qor-live-auto-pick>yy", "<qor-live-auto-pick>"));
    EXPECT_FALSE(auto_pick::contains("Auto-Pick", "auto-pick"));
    EXPECT_FALSE(auto_pick::contains("autopick", "auto-pick"));
    EXPECT_FALSE(auto_pick::contains("auto-pic", "auto-pick"));
    EXPECT_TRUE(auto_pick::contains("auto-pick", "auto-pick"));
}

}  // namespace
