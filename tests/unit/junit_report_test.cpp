// The JUnit XML report, read back with libxml2: well-formed whatever the messages hold.

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/harness.hpp"
#include "testkit/harness/junit.hpp"
#include "testkit/os/temp_dir.hpp"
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
    check("our tolv", 0, {});

    // A hook that emits the tag on every start, with NUL, form feed, "]]>" and invalid UTF-8
    // after it: the three silent tests fail with messages that show all of that.
    const support::scoped_env tolv("TARGET_FILE_tolv", support::fixture_path().native());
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
