// The JUnit XML report, read back with libxml2: well-formed whatever the messages hold.

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/harness.hpp"
#include "testkit/harness/junit.hpp"
#include "testkit/harness/running_test.hpp"
#include "testkit/os/output_file.hpp"
#include "testkit/os/spillable_buffer.hpp"
#include "testkit/os/temp_dir.hpp"
#include "testkit/os/utf8.hpp"
#include "tests/auto_pick_integration.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"
#include "tests/support/harness_runs.hpp"
#include "tests/support/hook_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using support::make_test;
using support::read_file;
using support::run;
using support::run_output;
using testkit::harness_environment;
using testkit::test_descriptor;
using testkit::test_result;

// The worst a failure message can hold: NUL, form feed, the end of a CDATA section, invalid
// UTF-8, a lone carriage return and markup.
const std::string hostile_message = "nul\0 ff\f cdata]]> bad\xFF\xC3 cr\r <tag>&"s;

test_result passes() {
    return test_result::success();
}
test_result fails_hostile() {
    testkit::fail(hostile_message);
}

const test_descriptor mixed[] = {
    make_test("alpha_passes", passes, 10),
    make_test("beta_fails", fails_hostile, 20),
    make_test("gamma_passes", passes, 30),
};

// --- JUnit --------------------------------------------------------------------------------------

struct xml_document {
    explicit xml_document(const std::string& text)
        : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "report.xml", nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}
    ~xml_document() { xmlFreeDoc(doc); }
    xml_document(const xml_document&) = delete;
    xml_document& operator=(const xml_document&) = delete;
    xmlDocPtr doc;
};

std::string attribute(xmlNodePtr node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string text = value ? reinterpret_cast<const char*>(value) : "<absent>";
    xmlFree(value);
    return text;
}

std::string content(xmlNodePtr node) {
    xmlChar* value = xmlNodeGetContent(node);
    std::string text = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return text;
}

std::vector<xmlNodePtr> children(xmlNodePtr node, std::string_view name) {
    std::vector<xmlNodePtr> found;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(child->name)) {
            found.push_back(child);
        }
    }
    return found;
}

// What GoogleTest's own report carries and CI servers read: a timestamp on the suites and on each
// test, `disabled` beside `skipped`, and each test's `status` and `result`.
TEST(JunitReport, CarriesGoogleTestsTimestampsAndStatuses) {
    test_descriptor ignored = make_test("delta_ignored", passes, 40);
    ignored.ignored = true;
    ignored.ignore_reason = "not here";
    const test_descriptor tests[] = {mixed[0], mixed[1], ignored};
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const fs::path report = dir.path() / "report.xml";
    EXPECT_EQ(run(tests, {"--junit", report.string()}).status, 101);

    const xml_document xml(read_file(report));
    ASSERT_NE(xml.doc, nullptr) << read_file(report);
    const std::regex iso8601(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3})");
    xmlNodePtr root = xmlDocGetRootElement(xml.doc);
    const std::vector<xmlNodePtr> suites = children(root, "testsuite");
    ASSERT_EQ(suites.size(), 1U);
    for (xmlNodePtr suite : {root, suites[0]}) {
        EXPECT_TRUE(std::regex_match(attribute(suite, "timestamp"), iso8601))
            << attribute(suite, "timestamp");
        EXPECT_EQ(attribute(suite, "disabled"), "1");
        EXPECT_EQ(attribute(suite, "skipped"), "1");
        EXPECT_EQ(attribute(suite, "errors"), "0");
    }
    struct expected_case {
        const char* name;
        const char* status;
        const char* result;
    };
    const expected_case expected[] = {
        {"alpha_passes", "run", "completed"},
        {"beta_fails", "run", "completed"},
        {"delta_ignored", "notrun", "suppressed"},
    };
    const std::vector<xmlNodePtr> cases = children(suites[0], "testcase");
    ASSERT_EQ(cases.size(), std::size(expected));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(attribute(cases[i], "name"), expected[i].name);
        EXPECT_EQ(attribute(cases[i], "status"), expected[i].status) << expected[i].name;
        EXPECT_EQ(attribute(cases[i], "result"), expected[i].result) << expected[i].name;
        EXPECT_EQ(attribute(cases[i], "classname"), "suite") << expected[i].name;
    }
    EXPECT_TRUE(std::regex_match(attribute(cases[0], "timestamp"), iso8601));
    EXPECT_EQ(children(cases[2], "skipped").size(), 1U);
}

// A test that an interruption ended did not complete: its `result` says so, beside the
// `<error type="interrupted">` that CI servers count.
TEST(JunitReport, AnInterruptedTestIsNotCompleted) {
    const std::vector<testkit::junit::test_case> tests = {
        {"ran", "tests/x.cpp", 1, testkit::verdict::passed, {}, 1.0},
        {"stopped", "tests/x.cpp", 2, testkit::verdict::interrupted, "interrupted by signal 2",
         1.0}};
    const xml_document xml(testkit::junit::render({"suite", 2}, tests));
    ASSERT_NE(xml.doc, nullptr);
    const std::vector<xmlNodePtr> cases =
        children(children(xmlDocGetRootElement(xml.doc), "testsuite").at(0), "testcase");
    ASSERT_EQ(cases.size(), 2U);
    EXPECT_EQ(attribute(cases[0], "result"), "completed");
    EXPECT_EQ(attribute(cases[1], "result"), "interrupted");
    EXPECT_EQ(attribute(cases[1], "status"), "run");
    EXPECT_EQ(children(cases[1], "error").size(), 1U);
}

// A test's timestamp is when its own time began: what it waited for untimed before (the lock
// that the hook tests take in turn) is not part of it, as its `time` leaves it out.
test_result waits_untimed_then_passes() {
    {
        const testkit::clock_paused waiting;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return test_result::success();
}

TEST(JunitReport, ATestsTimestampIsWhenItsOwnTimeBegan) {
    const test_descriptor tests[] = {make_test("waits", waits_untimed_then_passes)};
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const fs::path report = dir.path() / "report.xml";
    // The timestamp is local time to the millisecond, as GoogleTest writes it; the wait ended
    // 300 ms after this at the earliest.
    const auto waited_until = std::chrono::system_clock::now() + std::chrono::milliseconds(300);
    ASSERT_EQ(run(tests, {"--junit", report.string()}).status, 0);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(waited_until);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char earliest[40];
    const std::size_t length =
        std::strftime(earliest, sizeof earliest, "%Y-%m-%dT%H:%M:%S", &local);
    std::snprintf(earliest + length, sizeof earliest - length, ".%03d",
                  static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       waited_until.time_since_epoch())
                                       .count() %
                                   1000));

    const xml_document xml(read_file(report));
    ASSERT_NE(xml.doc, nullptr);
    const std::vector<xmlNodePtr> cases =
        children(children(xmlDocGetRootElement(xml.doc), "testsuite").at(0), "testcase");
    ASSERT_EQ(cases.size(), 1U);
    EXPECT_GE(attribute(cases[0], "timestamp"), std::string(earliest))
        << "the timestamp is from before the untimed wait";
}

TEST(JunitReport, IsWellFormedAndHoldsEveryTestWithItsPlaceAndFailure) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const fs::path report = dir.path() / "report.xml";
    const run_output result = run(mixed, {"--junit", report.string()});
    EXPECT_EQ(result.status, 101);

    const xml_document xml(read_file(report));
    ASSERT_NE(xml.doc, nullptr) << read_file(report);
    xmlNodePtr root = xmlDocGetRootElement(xml.doc);
    ASSERT_STREQ(reinterpret_cast<const char*>(root->name), "testsuites");
    EXPECT_EQ(attribute(root, "tests"), "3");
    EXPECT_EQ(attribute(root, "failures"), "1");
    const std::vector<xmlNodePtr> suites = children(root, "testsuite");
    ASSERT_EQ(suites.size(), 1U);
    const std::vector<xmlNodePtr> cases = children(suites[0], "testcase");
    ASSERT_EQ(cases.size(), 3U);
    const char* names[] = {"alpha_passes", "beta_fails", "gamma_passes"};
    const char* lines[] = {"10", "20", "30"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(attribute(cases[i], "name"), names[i]);
        EXPECT_EQ(attribute(cases[i], "classname"), "suite");
        EXPECT_EQ(attribute(cases[i], "file"), "tests/example.cpp");
        EXPECT_EQ(attribute(cases[i], "line"), lines[i]);
        EXPECT_NE(attribute(cases[i], "time"), "<absent>");
    }
    EXPECT_TRUE(children(cases[0], "failure").empty());
    const std::vector<xmlNodePtr> failures = children(cases[1], "failure");
    ASSERT_EQ(failures.size(), 1U);
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(content(failures[0]), "nul" + replacement + " ff" + replacement + " cdata]]> bad" +
                                        replacement + replacement + " cr\r <tag>&");
}

// A report that cannot be written is an error, never a success: /dev/full takes the file but
// fails every write, so only the writes (or the final flush) can report it.
TEST(JunitReport, AFailedWriteFailsTheRunAndNamesTheFile) {
    const run_output result = run(mixed, {"--junit", "/dev/full"});
    EXPECT_EQ(result.status, 101);
    EXPECT_NE(result.err.find("cannot write file \"/dev/full\""), std::string::npos) << result.err;
    // The same with every test passing, where the report is all that can fail.
    const test_descriptor passing[] = {make_test("alpha_passes", passes, 10)};
    const run_output passed = run(passing, {"--junit", "/dev/full"});
    EXPECT_EQ(passed.status, 101);
    EXPECT_NE(passed.err.find("cannot write file \"/dev/full\""), std::string::npos) << passed.err;
}

// Each character that the report must change, at every offset from 0 to 100 in text of 1- to
// 4-byte characters (across the 32-byte blocks that are checked at once), and a few that it must
// keep: the escaped text is the text around, unchanged, with the expected replacement.
TEST(JunitEscape, ChangesEachSpecialCharacterAtEveryOffset) {
    const std::string replacement = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> specials[] = {
        {"&", "&amp;"},
        {"<", "&lt;"},
        {">", "&gt;"},
        {"\"", "&quot;"},
        {"\r", "&#13;"},
        {"\t", "\t"},
        {"\n", "\n"},
        {std::string(1, '\0'), replacement},
        {"\f", replacement},
        {"\x1F", replacement},
        {"\xEF\xBF\xBE", replacement},     // U+FFFE
        {"\xEF\xBF\xBF", replacement},     // U+FFFF
        {"\xEF\xBF\xBD", replacement},     // U+FFFD stays
        {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},  // U+FEFF: EF lead, not a special
        {"\xFF", replacement},
        {"\xE2\x82", replacement},
    };
    for (const std::string_view filler : {"x", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        std::string after = "z";
        while (after.size() < 40) {
            after += filler;
        }
        for (const auto& [special, escaped] : specials) {
            for (std::size_t offset = 0; offset <= 100; ++offset) {
                std::string before(offset % filler.size(), 'a');
                while (before.size() < offset) {
                    before += filler;
                }
                EXPECT_EQ(testkit::xml::escape(before + special + after), before + escaped + after)
                    << "special " << escaped << " at " << offset << " after width "
                    << filler.size();
            }
        }
    }
}

// A message larger than the file's buffer, with every kind of special character throughout,
// written to the file piece by piece: the file holds exactly the document built in memory, and
// it reads back with the message whole.
TEST(JunitReport, StreamsALargeMessageToTheFileAsItWouldRenderIt) {
    std::string message = "first line <&>\n";
    const std::string pieces[] = {"plain text ",
                                  "gr\xC3\xBC\xC3\x9F ",
                                  "<tag>",
                                  "&",
                                  "\"",
                                  "\r\n",
                                  "\xFF",
                                  std::string(1, '\0'),
                                  "\xEF\xBF\xBF",
                                  "\xF0\x9F\x98\x80",
                                  std::string(3000, 'y')};
    for (std::size_t i = 0; message.size() < (3U << 20); ++i) {
        message += pieces[i % std::size(pieces)];
    }
    // A run longer than the buffer, which goes to the file past it.
    message += std::string(3U << 19, 'q') + "&end";
    const std::vector<testkit::junit::test_case> cases = {
        {"big_fails", "tests/big.cpp", 7, testkit::verdict::failed, message, 1.5},
        {"small_passes", "tests/big.cpp", 9, testkit::verdict::passed, {}, 0.25},
    };
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const fs::path report = dir.path() / "report.xml";
    testkit::output_file file(report);
    testkit::junit::write_report(file, {"big", 2}, cases);
    const std::string written = read_file(report);
    EXPECT_TRUE(written == testkit::junit::render({"big", 2}, cases));
    const xml_document xml(written);
    ASSERT_NE(xml.doc, nullptr);
    const std::vector<xmlNodePtr> suites = children(xmlDocGetRootElement(xml.doc), "testsuite");
    ASSERT_EQ(suites.size(), 1U);
    const std::vector<xmlNodePtr> found = children(suites[0], "testcase");
    ASSERT_EQ(found.size(), 2U);
    const std::vector<xmlNodePtr> failures = children(found[0], "failure");
    ASSERT_EQ(failures.size(), 1U);
    // The attribute is the first 4 KiB, where the 3000 y's of the second round are cut.
    const std::string replacement = "\xEF\xBF\xBD";
    const std::string attribute_text = attribute(failures[0], "message");
    EXPECT_TRUE(
        attribute_text.starts_with("first line <&>\nplain text gr\xC3\xBC\xC3\x9F <tag>&\"\r\n" +
                                   replacement + replacement + replacement + "\xF0\x9F\x98\x80yyy"))
        << attribute_text.substr(0, 60);
    EXPECT_TRUE(attribute_text.ends_with("yyy...")) << attribute_text.size();
    const std::string text = content(failures[0]);
    EXPECT_EQ(text.size(),
              testkit::decode_utf8_lossy(message).size() +
                  // NUL (1 byte) and U+FFFF (3) each become U+FFFD (3 bytes).
                  2 * static_cast<std::size_t>(std::count(message.begin(), message.end(), '\0')));
}

// The `message` attribute is the start of the whole message, line breaks and all (which
// attribute-value normalisation would turn into spaces if they were not references), cut after
// 4 KiB at a character boundary with "..." there; the element holds the whole message.
TEST(JunitReport, TheMessageAttributeIsTheStartOfTheWholeMessageCutAtFourKiB) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string emoji = "\xF0\x9F\x98\x80";
    const std::string replacement = "\xEF\xBF\xBD";
    // 4095 bytes, then a three-byte character that would cross the limit.
    const std::string long_line = std::string(4095, 'a') + euro + "tail";
    // Lines longer than the blocks that are checked at once, with a tab and a carriage return.
    const std::string multi_line = "expected exit status 0; got stdout:\n" + std::string(40, 'o') +
                                   "\tcolumn\r\n" + std::string(40, 'p') + "\n\nlast line";
    struct attribute_case {
        std::string message;
        std::string expected;
    };
    const attribute_case cases[] = {
        {"one line", "one line"},
        {"first\nsecond", "first\nsecond"},
        {multi_line, multi_line},
        {"quote \" and <tag> & bad\xFF byte", "quote \" and <tag> & bad" + replacement + " byte"},
        {std::string(4096, 'b'), std::string(4096, 'b')},
        {std::string(4097, 'b'), std::string(4096, 'b') + "..."},
        {"head\n" + std::string(5000, 'c'), "head\n" + std::string(4091, 'c') + "..."},
        {long_line, std::string(4095, 'a') + "..."},
        {std::string(4094, 'a') + emoji + "tail", std::string(4094, 'a') + "..."},
        {std::string(4092, 'a') + emoji + "\nmore", std::string(4092, 'a') + emoji + "..."},
    };
    for (const attribute_case& c : cases) {
        const std::vector<testkit::junit::test_case> tests = {
            {"fails", "tests/x.cpp", 1, testkit::verdict::failed, c.message, 1.0}};
        const xml_document xml(testkit::junit::render({"suite", 1}, tests));
        ASSERT_NE(xml.doc, nullptr);
        const std::vector<xmlNodePtr> suites = children(xmlDocGetRootElement(xml.doc), "testsuite");
        ASSERT_EQ(suites.size(), 1U);
        const std::vector<xmlNodePtr> failures =
            children(children(suites[0], "testcase").at(0), "failure");
        ASSERT_EQ(failures.size(), 1U);
        EXPECT_EQ(attribute(failures[0], "message"), c.expected) << c.message.size();
        EXPECT_EQ(content(failures[0]), testkit::decode_utf8_lossy(c.message)) << c.message.size();
    }
}

// A test's remark (how its hook ended, what it left running) goes into <system-err> whatever its
// verdict, followed by the names of what the hook left running; a failure's context (how to
// replay its run) into <system-out>; a passing test's context stays out.
TEST(JunitReport, CarriesRemarksInSystemErrAndAFailuresContextInSystemOut) {
    using testkit::verdict;
    struct notes_case {
        verdict outcome;
        std::string context;
        std::string remark;
        std::string left_running;           // The names of what the hook left running.
        std::vector<std::string> elements;  // The testcase's child elements, in order.
        std::string out;                    // <system-out>'s text, when there is one.
        std::string err;                    // <system-err>'s text, when there is one.
    };
    const notes_case cases[] = {
        {verdict::passed, "", "", "", {}, "", ""},
        {verdict::passed, "replay: x\n", "", "", {}, "", ""},
        {verdict::passed,
         "replay: x\n",
         "hook ended with signal 11 (SIGSEGV)",
         "",
         {"system-err"},
         "",
         "hook ended with signal 11 (SIGSEGV)\n"},
        {verdict::passed,
         "replay: x\n",
         "left 2 processes running; ended",
         "  41 (sleep 600)\n  42 (sh -c 'a && b')\n",
         {"system-err"},
         "",
         "left 2 processes running; ended\n  41 (sleep 600)\n  42 (sh -c 'a && b')\n"},
        {verdict::failed,
         "home: \"/tmp/h\"\nreplay: <a & b>\n",
         "hook ended with exit status 3",
         "",
         {"failure", "system-out", "system-err"},
         "home: \"/tmp/h\"\nreplay: <a & b>\n",
         "hook ended with exit status 3\n"},
        {verdict::failed, "", "", "", {"failure"}, "", ""},
    };
    for (const notes_case& c : cases) {
        const std::vector<testkit::junit::test_case> tests = {{"t",
                                                               "tests/x.cpp",
                                                               1,
                                                               c.outcome,
                                                               "why",
                                                               1.0,
                                                               {},
                                                               c.context,
                                                               c.remark,
                                                               c.left_running}};
        const std::string text = testkit::junit::render({"suite", 1}, tests);
        const xml_document xml(text);
        ASSERT_NE(xml.doc, nullptr) << text;
        const xmlNodePtr testcase =
            children(children(xmlDocGetRootElement(xml.doc), "testsuite").at(0), "testcase").at(0);
        std::vector<std::string> elements;
        for (xmlNodePtr child = testcase->children; child != nullptr; child = child->next) {
            if (child->type == XML_ELEMENT_NODE) {
                elements.emplace_back(reinterpret_cast<const char*>(child->name));
            }
        }
        EXPECT_EQ(elements, c.elements) << text;
        for (const auto& [name, expected] :
             {std::pair{"system-out", c.out}, {"system-err", c.err}}) {
            const std::vector<xmlNodePtr> found = children(testcase, name);
            EXPECT_EQ(found.empty() ? "" : content(found[0]), expected) << text;
        }
    }
}

// --- A failure too large for a reader's text node -----------------------------------------------

// The note that stands between the head and the tail of a failure's text that was cut.
constexpr std::string_view left_out_before = "\n\n[... ";
constexpr std::string_view left_out_after =
    " bytes of the message left out here; the console report has the whole message ...]\n\n";

// A failure's text as the report holds it: the head, the tail and the count of bytes left out
// between them when it was cut, else the whole text as `head`.
struct failure_text {
    bool cut = false;
    std::string head;
    std::string tail;
    std::size_t left_out = 0;
};

failure_text split_failure_text(const std::string& text) {
    const std::size_t before = text.find(left_out_before);
    if (before == std::string::npos) {
        return {false, text, {}, 0};
    }
    const std::size_t count = before + left_out_before.size();
    const std::size_t after = text.find(left_out_after, count);
    if (after == std::string::npos) {
        return {false, text, {}, 0};
    }
    return {true, text.substr(0, before), text.substr(after + left_out_after.size()),
            std::stoull(text.substr(count, after - count))};
}

// The bytes that the report's only `<failure>` element holds between its tags, as written.
std::string_view written_failure_text(std::string_view report) {
    const std::string_view open = "type=\"failure\">";
    const std::size_t start = report.find(open);
    const std::size_t end = report.find("</failure>");
    if (start == std::string_view::npos || end == std::string_view::npos) {
        return {};
    }
    return report.substr(start + open.size(), end - start - open.size());
}

// How many bytes of a message `decoded` stands for, when each U+FFFD in it replaced one byte.
std::size_t one_byte_replacements_undone(std::string_view decoded) {
    std::size_t replaced = 0;
    for (std::size_t at = decoded.find(testkit::replacement_character);
         at != std::string_view::npos; at = decoded.find(testkit::replacement_character, at + 1)) {
        ++replaced;
    }
    return decoded.size() - 2 * replaced;
}

// Reads `report`, which holds a failure and then a passing test, with libxml2 at its default
// limits, and gives back the failure's text; both tests must read back.
std::string read_failure_back(const std::string& report) {
    const xml_document xml(report);
    if (xml.doc == nullptr) {
        ADD_FAILURE() << "libxml2 at its default limits rejects the report";
        return {};
    }
    const std::vector<xmlNodePtr> suites = children(xmlDocGetRootElement(xml.doc), "testsuite");
    if (suites.size() != 1U) {
        ADD_FAILURE() << suites.size() << " suites";
        return {};
    }
    const std::vector<xmlNodePtr> cases = children(suites[0], "testcase");
    if (cases.size() != 2U) {
        ADD_FAILURE() << cases.size() << " test cases";
        return {};
    }
    EXPECT_EQ(attribute(cases[0], "name"), "big_fails");
    EXPECT_EQ(attribute(cases[1], "name"), "small_passes");
    EXPECT_TRUE(children(cases[1], "failure").empty());
    const std::vector<xmlNodePtr> failures = children(cases[0], "failure");
    if (failures.size() != 1U) {
        ADD_FAILURE() << failures.size() << " failures";
        return {};
    }
    return content(failures[0]);
}

// `count` four-byte characters between `head` and `tail`; by default, more than 9 MB of them.
std::string four_byte_characters(std::string_view head, std::string_view tail,
                                 std::size_t count = 2'250'000) {
    std::string text(head);
    for (std::size_t i = 0; i < count; ++i) {
        text += "\xF0\x9F\x98\x80";
    }
    return text.append(tail);
}

// A failure whose text would be a text node larger than libxml2 takes by default (10,000,000
// bytes) keeps its head and its tail, cut at character boundaries, as much of them as the bound
// allows, and between them the count of the bytes left out; the whole report reads back at
// default limits. The bound is on the bytes as written, references included, so a message of
// quotes is cut although it has fewer bytes than the bound. Invalid bytes are replaced as
// everywhere else, and a cut through them leaves the rest decoded as it was.
TEST(JunitReport, AFailureTooLargeForATextNodeKeepsItsHeadAndTail) {
    using testkit::junit::failure_text_limit;
    static_assert(failure_text_limit < 10'000'000);
    // One case at the real bound, read back by libxml2 at its default limits; the others show
    // their faults as well at a bound of 100 KB, at a fraction of the time.
    constexpr std::size_t small_limit = 100'000;
    struct large_case {
        const char* label;
        std::size_t limit;
        std::string (*make)();
        bool cut;
    };
    const large_case cases[] = {
        {"one byte past the real bound", failure_text_limit,
         [] { return std::string(failure_text_limit + 1, 'x'); }, true},
        {"exactly the bound", small_limit, [] { return std::string(small_limit, 'x'); }, false},
        {"one byte past the bound", small_limit, [] { return std::string(small_limit + 1, 'x'); },
         true},
        {"quotes that grow sixfold", small_limit,
         [] { return "HEAD first line\n" + std::string(20'000, '"') + "\nlast line TAIL"; }, true},
        {"four-byte characters at both cuts", small_limit,
         [] { return four_byte_characters("HEAD ", "<<<<< TAIL", 30'000); }, true},
        {"invalid bytes and carriage returns", small_limit,
         [] {
             std::string text = "HEAD ";
             while (text.size() < 120'000) {
                 text += "ok \xFF\xC3 \r\n";
             }
             return text + " TAIL";
         },
         true},
    };
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const fs::path report = dir.path() / "report.xml";
    for (const large_case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string message = c.make();
        const std::vector<testkit::junit::test_case> tests = {
            {"big_fails", "tests/big.cpp", 7, testkit::verdict::failed, message, 1.5},
            {"small_passes", "tests/big.cpp", 9, testkit::verdict::passed, {}, 0.25},
        };
        testkit::output_file file(report);
        testkit::junit::write_report(file, {"big", 2}, tests, c.limit);
        const std::string written = read_file(report);
        const std::size_t written_size = written_failure_text(written).size();
        EXPECT_LE(written_size, c.limit);
        const std::string text = read_failure_back(written);
        const std::string decoded = testkit::decode_utf8_lossy(message);
        const failure_text pieces = split_failure_text(text);
        ASSERT_EQ(pieces.cut, c.cut);
        if (!c.cut) {
            EXPECT_TRUE(text == decoded) << text.size() << " of " << decoded.size() << " bytes";
            continue;
        }
        // No more is left out than the bound asks: the text falls short of it by less than the
        // room that the note keeps for a longer count and a reference at each cut.
        EXPECT_GT(written_size, c.limit - 64);
        EXPECT_EQ(pieces.head.substr(0, 4), decoded.substr(0, 4));
        EXPECT_TRUE(decoded.starts_with(pieces.head)) << pieces.head.size();
        EXPECT_TRUE(decoded.ends_with(pieces.tail)) << pieces.tail.size();
        EXPECT_FALSE(pieces.tail.empty());
        EXPECT_EQ(pieces.left_out, message.size() - one_byte_replacements_undone(pieces.head) -
                                       one_byte_replacements_undone(pieces.tail));
    }
}

// The cut itself, at every limit from the smallest that keeps a few bytes up to one that keeps
// the whole message, in messages of characters of every width, references, control characters
// and invalid bytes: the text never takes more than the limit and falls short of it by less than
// the note's spare room and a reference at each cut; the head is the start of the escaped
// message and the tail its end, the two cuts fall between decoded characters (so the three pieces
// escaped one by one are the whole message escaped), and the note counts the bytes between them.
TEST(JunitFailureText, CutsBetweenCharactersAndCountsWhatIsLeftOut) {
    std::string mixed = "HEAD ";
    std::string invalid = "HEAD ";
    std::string quotes = "HEAD ";
    for (int i = 0; i < 12; ++i) {
        mixed += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80<&>\"\r\n\t";
        invalid += "ok\xFF\xC3 \xE2\x82\x80\x80\x80\x80\x01\xEF\xBF\xBF\xF0\x9F\x98";
        quotes += "\"\"";
    }
    const std::string messages[] = {
        four_byte_characters("HEAD ", "<<<<< TAIL", 60),
        four_byte_characters("HEAD  ", " TAIL", 60),
        mixed + "TAIL",
        invalid + "TAIL",
        quotes + "TAIL",
    };
    for (const std::string& message : messages) {
        SCOPED_TRACE(testing::PrintToString(message));
        const std::string whole = testkit::xml::escape(message);
        // Each start and each end of the message, escaped on its own.
        std::vector<std::string> starts;
        std::vector<std::string> ends;
        for (std::size_t at = 0; at <= message.size(); ++at) {
            starts.push_back(testkit::xml::escape(message.substr(0, at)));
            ends.push_back(testkit::xml::escape(message.substr(at)));
        }
        for (std::size_t limit = 120; limit <= whole.size() + 8; ++limit) {
            const std::string text = testkit::junit::failure_text(message, limit);
            ASSERT_LE(text.size(), limit);
            ASSERT_TRUE(testkit::is_valid_utf8(text)) << limit;
            const failure_text pieces = split_failure_text(text);
            ASSERT_EQ(pieces.cut, whole.size() > limit) << limit;
            if (!pieces.cut) {
                ASSERT_EQ(text, whole);
                continue;
            }
            ASSERT_GT(text.size() + 32, limit);
            // The start that the head is (an ill-formed subpart and its first byte alone both
            // read as one U+FFFD, so more than one may be), whose end past the count is the tail.
            std::size_t cut = 0;
            while (cut + pieces.left_out < message.size() &&
                   (starts[cut] != pieces.head || ends[cut + pieces.left_out] != pieces.tail)) {
                ++cut;
            }
            const std::size_t tail = cut + pieces.left_out;
            ASSERT_LT(tail, message.size()) << limit << ": " << pieces.head << " | " << pieces.tail;
            ASSERT_EQ(starts[cut] + testkit::xml::escape(message.substr(cut, pieces.left_out)) +
                          ends[tail],
                      whole)
                << limit;
        }
    }
}

// Collects a report as it is written.
struct text_sink final : testkit::xml::sink {
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

// The report of one failing test whose message is `message`, cut as `limit` says.
std::string report_of(testkit::spillable_view message, std::size_t limit) {
    text_sink out;
    testkit::junit::write(out, {"suite", 1},
                          {{"fails", "tests/x.cpp", 1, testkit::verdict::failed, message, 1.0}},
                          limit);
    return out.text;
}

// A message spilled into a scratch file is written exactly as the same message in memory: the
// text of its element at every limit, whole or cut (through characters of every width, invalid
// bytes and references that grow sixfold), and the whole report with its `message` attribute,
// which is cut after 4 KiB.
TEST(JunitFailureText, ASpilledMessageIsWrittenAsTheSameMessageInMemory) {
    std::string mixed = "HEAD ";
    for (int i = 0; i < 12; ++i) {
        mixed += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80<&>\"\r\n\t";
        mixed += "ok\xFF\xC3 \xE2\x82\x80\x80\x80\x80\x01\xEF\xBF\xBF\xF0\x9F\x98";
    }
    const std::string messages[] = {
        hostile_message,
        mixed + "TAIL",
        four_byte_characters("HEAD ", "<<<<< TAIL", 60),
        "HEAD " + std::string(200, '"') + " TAIL",
        std::string(4094, 'a') + "\xF0\x9F\x98\x80" + "tail",
    };
    const testkit::temp_dir dir = testkit::temp_dir::create();
    for (const std::string& message : messages) {
        SCOPED_TRACE(testing::PrintToString(message.substr(0, 40)));
        testkit::spillable_buffer spilled{testkit::byte_buffer(message)};
        ASSERT_TRUE(spilled.spill(dir.path(), 0));
        const std::size_t longest = testkit::xml::escape(message).size() + 8;
        for (std::size_t limit = 0; limit <= longest; limit += limit < 200 ? 1 : 7) {
            ASSERT_EQ(testkit::junit::failure_text(spilled, limit),
                      testkit::junit::failure_text(message, limit))
                << limit;
        }
        EXPECT_EQ(report_of(spilled, longest), report_of(message, longest));
        EXPECT_EQ(report_of(spilled, 150), report_of(message, 150));
    }
}

// A run whose failure has more than 10 MB of output: the console report shows every byte, and
// the JUnit report, with its head, its tail and the count of what is left out between them,
// reads back at libxml2's default limits with the passing test beside it.
const std::string& huge_message() {
    static const std::string message = [] {
        std::string text = "expected exit status 0; got stdout:\n";
        for (std::size_t line = 0; text.size() < 10'500'000; ++line) {
            text += "line " + std::to_string(line) + " of the hook's output\n";
        }
        return text + "the last line";
    }();
    return message;
}

test_result fails_huge() {
    testkit::fail(huge_message());
}

TEST(JunitReport, AFailureOfOverTenMegabytesLeavesTheReportReadable) {
    const test_descriptor tests[] = {
        make_test("big_fails", fails_huge, 10),
        make_test("small_passes", passes, 20),
    };
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const fs::path report = dir.path() / "report.xml";
    const run_output result = run(tests, {"--junit", report.string()});
    EXPECT_EQ(result.status, 101);
    const std::string& message = huge_message();
    EXPECT_NE(result.out.find(message), std::string::npos) << "the console report cut it";

    const std::string written = read_file(report);
    EXPECT_LE(written_failure_text(written).size(), testkit::junit::failure_text_limit);
    const failure_text pieces = split_failure_text(read_failure_back(written));
    ASSERT_TRUE(pieces.cut);
    EXPECT_TRUE(pieces.head.starts_with("expected exit status 0; got stdout:\nline 0 of the hook"));
    EXPECT_TRUE(message.starts_with(pieces.head));
    EXPECT_TRUE(pieces.tail.ends_with(" of the hook's output\nthe last line"));
    EXPECT_TRUE(message.ends_with(pieces.tail));
    EXPECT_EQ(pieces.left_out, message.size() - pieces.head.size() - pieces.tail.size());
}

// The four hook tests, run in this process against the built tolv, then against a hook whose
// output makes a hostile failure message.
TEST(JunitReport, NamesTheFourHookTestsWithTheirSourceLines) {
    const testkit::temp_dir dir = testkit::temp_dir::create();
    const fs::path report = dir.path() / "report.xml";
    const auto registry = auto_pick::test_registry();
    const auto check = [&](const char* label, int status,
                           const std::vector<std::string_view>& failing) {
        const run_output result = run(registry, {"--junit", report.string()});
        EXPECT_EQ(result.status, status) << label << "\n" << result.out;
        const xml_document xml(read_file(report));
        ASSERT_NE(xml.doc, nullptr) << label << "\n" << read_file(report);
        const std::vector<xmlNodePtr> suites = children(xmlDocGetRootElement(xml.doc), "testsuite");
        ASSERT_EQ(suites.size(), 1U) << label;
        const std::vector<xmlNodePtr> cases = children(suites[0], "testcase");
        ASSERT_EQ(cases.size(), registry.size()) << label;
        for (std::size_t i = 0; i < registry.size(); ++i) {
            EXPECT_EQ(attribute(cases[i], "name"), registry[i].name) << label;
            EXPECT_EQ(attribute(cases[i], "file"), "tests/auto_pick_integration.cpp") << label;
            EXPECT_EQ(attribute(cases[i], "line"), std::to_string(registry[i].start_line)) << label;
            const bool fails = std::ranges::find(failing, registry[i].name) != failing.end();
            EXPECT_EQ(children(cases[i], "failure").size(), fails ? 1U : 0U)
                << label << ": " << registry[i].name;
        }
    };
    const support::scoped_env tolv("TARGET_FILE_tolv", support::fixture_path().native());
    {
        const support::scoped_env hook("HOOK_FIXTURE",
                                       testkit::to_os_string(support::conforming().text()));
        check("a conforming hook", 0, {});
    }

    // A hook that emits the tag on every start, with NUL, form feed, "]]>" and invalid UTF-8
    // after it: the three silent tests fail with messages that show all of that.
    const support::scoped_env hook(
        "HOOK_FIXTURE",
        testkit::os_string(R"(out={"hookSpecificOutput":{"hookEventName":"SessionStart","x":")"
                           R"(<qor-live-auto-pick>"}}\n\x00\x0c]]>\xff\xc3)"));
    const support::scoped_env handoff("TOLV_HANDOFF_CHILD", std::nullopt);
    check("hostile hook", 101,
          {"coexists_with_orvane_reorientation_on_clear", "rejects_silently_when_handoff_child",
           "rejects_thessa_wrapper_agent_type"});
}

}  // namespace
