#include "src/hook_answer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace {

using namespace std::string_literals;

// The line as nlohmann's JSON writes it, which the tool's own writer must match byte for byte:
// hosts have read that text for as long as the tool has answered.
std::string nlohmann_line(const std::string& event_name, const std::string& context) {
    nlohmann::ordered_json answer;
    answer["hookSpecificOutput"]["hookEventName"] = event_name;
    answer["hookSpecificOutput"]["additionalContext"] = context;
    return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string line_around(const std::string& context_json) {
    return R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":)" +
           context_json + "}}\n";
}

// Each context and the JSON string that the line must carry for it: escapes, characters kept as
// they are, and each maximal ill-formed subpart of UTF-8 replaced by one U+FFFD.
TEST(HookAnswer, WritesTheContextAsAJsonString) {
    const struct {
        std::string context;
        std::string expected;
    } cases[] = {
        {"", R"("")"},
        {"<qor-live-auto-pick>", R"("<qor-live-auto-pick>")"},
        {"say \"hi\" \\ back", R"("say \"hi\" \\ back")"},
        {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
        {"\x01\x1f\x7f/"s, "\"\\u0001\\u001f\x7f/\""},
        {"nul\0byte"s, R"("nul\u0000byte")"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"\x80", "\"\xEF\xBF\xBD\""},
        {"\xC3(", "\"\xEF\xBF\xBD(\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xE2\x82x", "\"\xEF\xBF\xBDx\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"end\xF0\x9F\x98", "\"end\xEF\xBF\xBD\""},
        {"\xFF\xFE", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.context));
        const std::string line = tolv::hook_answer_line("SessionStart", c.context);
        EXPECT_EQ(line, line_around(c.expected));
        EXPECT_EQ(line, nlohmann_line("SessionStart", c.context));
    }
}

// The event name goes through the same writer.
TEST(HookAnswer, WritesTheEventNameAsAJsonString) {
    EXPECT_EQ(tolv::hook_answer_line("Odd\"\xC3", "x"),
              "{\"hookSpecificOutput\":{\"hookEventName\":\"Odd\\\"\xEF\xBF\xBD\","
              "\"additionalContext\":\"x\"}}\n");
}

// Over many short strings of bytes drawn mostly from the lead and continuation bytes of UTF-8,
// where the ill-formed cases crowd, the line is the one that nlohmann writes.
TEST(HookAnswer, MatchesNlohmannOnRandomBytes) {
    std::mt19937 random(20261218);
    const unsigned char interesting[] = {0x00, 0x1f, 0x22, 0x5c, 0x41, 0x7f, 0x80, 0x8f, 0x90,
                                         0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1,
                                         0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof interesting - 1);
    std::uniform_int_distribution<std::size_t> length(0, 8);
    for (int round = 0; round < 20000; ++round) {
        std::string context;
        for (std::size_t i = length(random); i > 0; --i) {
            context += static_cast<char>(interesting[pick(random)]);
        }
        ASSERT_EQ(tolv::hook_answer_line("SessionStart", context),
                  nlohmann_line("SessionStart", context))
            << ::testing::PrintToString(context);
    }
}

}  // namespace
