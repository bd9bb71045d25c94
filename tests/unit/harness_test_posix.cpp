// The built harness with its standard output on a full device or closed, which only a shell can
// arrange: the project's command runner always gives a child a pipe.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testkit/os/fs.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/support/files.hpp"
#include "tests/support/harness_runs.hpp"
#include "tests/support/hook_fixture.hpp"

namespace {

// Runs `script` in /bin/sh with the built auto_pick_integration as "$0".
testkit::captured_output run_in_shell(const std::string& script) {
    testkit::command cmd = support::harness_command("/bin/sh");
    cmd.arg("-c").arg(script).arg(support::integration_path().string());
    return cmd.run();
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.ends_with(end);
}

TEST(HarnessOutput, AReportOnAFullDeviceOrAClosedOutputIsAFailure) {
    struct output_case {
        std::string script;
        std::string code;  // How the error line ends: the system's code.
    };
    // Every test is skipped ("_" is in every name), so the runs write a report and run nothing.
    const output_case cases[] = {
        {R"(exec "$0" --list >/dev/full)", "(os error 28)"},
        {R"(exec "$0" --list >&-)", "(os error 9)"},
        {R"(exec "$0" --list --format json >/dev/full)", "(os error 28)"},
        {R"(exec "$0" --help >/dev/full)", "(os error 28)"},
        {R"(exec "$0" --skip _ >/dev/full)", "(os error 28)"},
        {R"(exec "$0" --skip _ >&-)", "(os error 9)"},
    };
    for (const output_case& c : cases) {
        const testkit::captured_output output = run_in_shell(c.script);
        EXPECT_EQ(output.status.code(), 101U) << c.script;
        EXPECT_EQ(output.err.view().rfind("error: cannot write the report: ", 0), 0U)
            << c.script << "\n"
            << output.err;
        EXPECT_TRUE(ends_with(output.err, c.code + "\n")) << c.script << "\n" << output.err;
        EXPECT_EQ(output.err.view().find('\n'), output.err.size() - 1) << c.script << "\n"
                                                                       << output.err;
    }
}

TEST(HarnessOutput, AFailedReportIs101EvenWithStandardErrorGone) {
    for (const std::string script :
         {R"(exec "$0" --list >/dev/full 2>&-)", R"(exec "$0" --help >&- 2>&-)",
          R"(exec "$0" --skip _ >/dev/full 2>/dev/full)"}) {
        EXPECT_EQ(run_in_shell(script).status.code(), 101U) << script;
    }
}

TEST(HarnessOutput, AJUnitReportThatCannotBeWrittenIsAFailureWithAMessage) {
    const testkit::captured_output output =
        support::harness_command().arg("--skip").arg("_").arg("--junit").arg("/dev/full").run();
    EXPECT_EQ(output.status.code(), 101U);
    EXPECT_EQ(output.err.view().rfind(R"(error: cannot write file "/dev/full": )", 0), 0U)
        << output.err;
    EXPECT_TRUE(ends_with(output.err, "(os error 28)\n")) << output.err;
    EXPECT_NE(output.out.view().find("test result: ok."), std::string::npos) << output.out;
}

// A report path that is a link is followed: the link stays, and its target gets the report, also
// when it is not there yet, and through a link to a link, relative or absolute.
TEST(HarnessOutput, AJUnitPathThatIsALinkWritesItsTarget) {
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const std::filesystem::path dir = tmp.path() / "reports";
    std::filesystem::create_directory(dir);
    struct link_case {
        const char* label;
        std::vector<std::pair<std::string, std::filesystem::path>> links;  // name, target
        std::string target;                                                // In `dir`.
        bool target_exists;
    };
    const link_case cases[] = {
        {"to a file not yet there", {{"a.xml", "new-a.xml"}}, "new-a.xml", false},
        {"to an existing file", {{"b.xml", "old-b.xml"}}, "old-b.xml", true},
        {"to a link, absolute",
         {{"c.xml", dir / "c2.xml"}, {"c2.xml", "new-c.xml"}},
         "new-c.xml",
         false},
    };
    for (const link_case& c : cases) {
        for (const auto& [name, target] : c.links) {
            std::filesystem::create_symlink(target, dir / name);
        }
        if (c.target_exists) {
            testkit::write_file(dir / c.target, "old");
        }
        const std::filesystem::path report = dir / c.links.front().first;
        const testkit::captured_output output =
            support::integration_with_hook(support::conforming())
                .arg("--junit")
                .arg_native(report.native())
                .run();
        EXPECT_EQ(output.status.code(), 0U) << c.label << "\n" << output.out << output.err;
        for (const auto& [name, target] : c.links) {
            EXPECT_TRUE(std::filesystem::is_symlink(dir / name)) << c.label << ": " << name;
        }
        EXPECT_TRUE(support::read_file(dir / c.target).starts_with("<?xml")) << c.label;
    }
}

// A FIFO that nobody reads, as the JUnit path, fails the run at once, before any test, where
// opening it would wait for a reader for ever.
TEST(HarnessOutput, AJUnitPathThatIsAFifoWithoutAReaderFailsAtOnce) {
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const std::filesystem::path fifo = tmp.path() / "report";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const testkit::captured_output output =
        support::harness_command().arg("--junit").arg_native(fifo.native()).run();
    EXPECT_EQ(output.status.code(), 101U) << output.out;
    EXPECT_EQ(output.err,
              "error: cannot write file \"" + fifo.string() + "\": nothing reads the FIFO\n");
    EXPECT_EQ(output.out, "");
}

}  // namespace
