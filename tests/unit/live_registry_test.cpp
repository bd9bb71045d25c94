/*
 * Checks how a live registry entry is rendered and how it reaches the disk. The rendering tests
 * compare the JSON as text, not parsed, so field order, spacing and escaping all count. The
 * seeding tests write an entry below tolvery in a temporary home, in a directory named after the
 * id, then read back its empty ready file and the record in info.json. Each seeding test makes a
 * home of its own, so they share no files.
 */
#include "tests/auto_pick/live_registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "testkit/os/error.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/temp_dir.hpp"
#include "testkit/os/this_process.hpp"
#include "tests/auto_pick/constants.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using support::read_file;

TEST(RenderLiveRecord, MatchesTheRegistryFormatByteForByte) {
    const std::string record =
        auto_pick::render_live_record("phase33-test-clear", auto_pick::TEST_SESSION_ID, 1234, 1234);
    EXPECT_EQ(
        record,
        R"({"tolv_id":"phase33-test-clear","started":"2026-05-16 00:00:00 PDT","mode":"listen",)"
        R"("pid":1234,"session_id":"00000000-0000-4000-8000-000000000000","state":"live",)"
        R"("parent_pid":1234})");
    // Each pid adds its digits to the length: 180 holds for two four-digit ids.
    EXPECT_EQ(record.size(), 180U);
}

TEST(RenderLiveRecord, EscapesOnlyQuoteBackslashAndControlCharacters) {
    struct escape_case {
        std::string raw;
        std::string written;
    };
    // The s suffix keeps the NUL case one byte long; without it the string would end at the NUL
    // and be empty. Slash, DEL (0x7F) and UTF-8 bytes must come out unchanged, and the hex digits
    // are lowercase.
    const escape_case cases[] = {
        {"\"", R"(\")"},
        {"\\", R"(\\)"},
        {"\t", R"(\t)"},
        {"\b\n\f\r", R"(\b\n\f\r)"},
        {"\x01", R"(\u0001)"},
        {"\x1F", R"(\u001f)"},
        {"\0"s, R"(\u0000)"},
        {"/", "/"},
        {"\x7F", "\x7F"},
        {"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"},
    };
    for (const escape_case& c : cases) {
        const std::string record = auto_pick::render_live_record("id", c.raw, 7, 7);
        EXPECT_EQ(record,
                  R"({"tolv_id":"id","started":"2026-05-16 00:00:00 PDT","mode":"listen","pid":7,)"
                  R"("session_id":")" +
                      c.written + R"(","state":"live","parent_pid":7})")
            << testing::PrintToString(c.raw);
    }
}

TEST(RenderLiveRecord, WritesLargeIdsAsPlainDigits) {
    // This is the largest 32-bit unsigned value; a trip through a signed 32-bit integer would
    // print -1.
    const std::string record = auto_pick::render_live_record("id", "s", 4294967295U, 4294967295U);
    EXPECT_NE(record.find(R"("pid":4294967295,)"), std::string::npos);
    EXPECT_TRUE(record.ends_with(R"("parent_pid":4294967295})"));
}

TEST(SeedLiveTolv, WritesTheEntryForThisProcess) {
    const testkit::temp_dir home = testkit::temp_dir::create();
    auto_pick::seed_live_tolv(home.path(), "phase33-test-clear", auto_pick::TEST_SESSION_ID);
    const fs::path entry = home.path() / "tolvery" / "phase33-test-clear";
    EXPECT_EQ(read_file(entry / "ready"), "");
    // Tells an empty file from an absent one, whatever read_file makes of the latter.
    EXPECT_TRUE(fs::is_regular_file(entry / "ready"));
    const std::string pid = std::to_string(testkit::current_process_id());
    EXPECT_EQ(
        read_file(entry / "info.json"),
        R"({"tolv_id":"phase33-test-clear","started":"2026-05-16 00:00:00 PDT","mode":"listen","pid":)" +
            pid +
            R"(,"session_id":"00000000-0000-4000-8000-000000000000","state":"live","parent_pid":)" +
            pid + "}");
}

TEST(SeedLiveTolv, SeedingAgainLeavesOnlyTheNewRecord) {
    const testkit::temp_dir home = testkit::temp_dir::create();
    const fs::path entry = home.path() / "tolvery" / "id";
    // The first info.json is 495 bytes longer than the second (500 characters against 5). If the
    // file were not truncated, the old tail would follow the new record and parse would throw.
    auto_pick::seed_live_tolv(home.path(), "id", std::string(500, 'x'));
    std::ofstream(entry / "ready") << "stale";
    auto_pick::seed_live_tolv(home.path(), "id", "short");
    EXPECT_EQ(read_file(entry / "ready"), "");
    const std::string record = read_file(entry / "info.json");
    EXPECT_TRUE(record.ends_with("}"));
    EXPECT_EQ(nlohmann::json::parse(record)["session_id"], "short");
}

TEST(SeedLiveTolv, FailsBeforeWritingWhenTolveryIsAFile) {
    const testkit::temp_dir home = testkit::temp_dir::create();
    std::ofstream(home.path() / "tolvery") << "in the way";
    try {
        auto_pick::seed_live_tolv(home.path(), "id", "session");
        FAIL() << "seeded through a file";
    } catch (const testkit::os_error& e) {
        // rfind from position 0 can match only at the start, so this is a prefix test; the
        // system's own text follows the colon.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "cannot create directory " +
                          testkit::quote((home.path() / "tolvery" / "id").string()) + ": ",
                      0),
                  0U)
            << e.what();
    }
    EXPECT_EQ(read_file(home.path() / "tolvery"), "in the way");
}

}  // namespace
