#include "src/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

using namespace std::string_literals;

// The decimal of 2^1024 - 2^970, halfway between the largest double and the next power of two:
// strtod takes it and anything above it to an infinity, anything below to the largest double.
const std::string halfway_past_max =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
    "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
    "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
    "559699508093042880177904174497792";

// The same minus one, which lies below the halfway point.
const std::string below_halfway_past_max =
    halfway_past_max.substr(0, halfway_past_max.size() - 1) + "1";

// A number beyond the range of a double is valid JSON, and the document holds what strtod makes
// of it: the nearest double, or an infinity of its sign. Numbers at and around the largest double
// are read the same way, however many digits they have. The texts past the 767 significant digits
// that can decide a rounding check that the digits after them still count.
TEST(JsonText, ReadsANumberOfAnyMagnitudeAsStrtodDoes) {
    const std::string numbers[] = {
        "1e400",
        "-1e400",
        "1E+400",
        "0.0001e400",
        "1e99999999999999999999999",
        std::string(309, '9'),
        "-" + std::string(309, '9'),
        "1" + std::string(308, '0'),
        "1e308",
        "9.99e307",
        "1.7976931348623157e308",
        "1.7976931348623158e308",
        "1.7976931348623159e308",
        halfway_past_max,
        "-" + halfway_past_max,
        below_halfway_past_max,
        halfway_past_max + "." + std::string(1000, '0') + "1",
        below_halfway_past_max + "." + std::string(1000, '9'),
        below_halfway_past_max + std::string(1000, '0') + "e-1000",
        "1e-400",
    };
    for (const std::string& number : numbers) {
        const std::string label =
            number.substr(0, 40) + "... (" + std::to_string(number.size()) + " bytes)";
        const tolv::parsed_json parsed = tolv::parse_json_text(R"({"n":[)" + number + "]}");
        ASSERT_EQ(parsed.fault, tolv::json_fault::none) << label;
        const nlohmann::json& value = parsed.value["n"][0];
        ASSERT_TRUE(value.is_number()) << label << ": " << value.type_name();
        const double expected = std::strtod(number.c_str(), nullptr);
        EXPECT_EQ(value.get<double>(), expected) << label;
        EXPECT_EQ(std::signbit(value.get<double>()), std::signbit(expected)) << label;
    }
}

// A string longer than the limit, a key as well as a value, stops the parse; the limit counts the
// bytes between the quotes as they are written, escapes included, and holds for each string on
// its own. Without a limit, only the syntax counts.
TEST(JsonText, RefusesAStringLongerThanItsLimit) {
    using tolv::json_fault;
    struct string_case {
        std::string text;
        std::size_t limit;
        json_fault fault;
    };
    const string_case cases[] = {
        {R"("abc")", 3, json_fault::none},
        {R"("abcd")", 3, json_fault::string_too_long},
        {R"({"abcd":1})", 3, json_fault::string_too_long},
        {R"({"abc":"def","ghi":["jkl"]})", 3, json_fault::none},
        {R"({"abc":"def","ghi":["jklm"]})", 3, json_fault::string_too_long},
        {R"("\n\n")", 4, json_fault::none},
        {R"("\n\n")", 3, json_fault::string_too_long},
        {R"("a\"b")", 4, json_fault::none},
        {R"("a\"bc")", 4, json_fault::string_too_long},
        // A string that never ends is too long once it passes the limit, and invalid before.
        {R"(["abcdef)", 3, json_fault::string_too_long},
        {R"(["abc)", 3, json_fault::invalid},
        {R"(["abcdef)", tolv::json_unlimited_strings, json_fault::invalid},
        {R"(["abcdef"])", tolv::json_unlimited_strings, json_fault::none},
        // The document's own limits come first where they are broken first.
        {std::string(65, '[') + R"("abcdef")", 3, json_fault::too_deep},
    };
    for (const string_case& c : cases) {
        const tolv::parsed_json parsed = tolv::parse_json_text(c.text, c.limit);
        EXPECT_EQ(parsed.fault, c.fault) << c.text << " with a limit of " << c.limit;
        EXPECT_EQ(parsed.value.is_discarded(), c.fault != json_fault::none) << c.text;
    }
    EXPECT_EQ(tolv::json_limit_problem(json_fault::string_too_long, 65536),
              "holds a string longer than 65536 bytes");
}

}  // namespace
