/*
 * Runs the harness inside the calling process over a table of tests and gives back its exit status
 * and both output streams as strings, with helpers that build table entries and read a whole file.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/harness/harness.hpp"

// Running the harness in this process over a table of tests, with the report in strings.
namespace unit {

struct run_output {
    int status;
    std::string out;
    std::string err;
};

inline run_output run(std::span<const testkit::test_descriptor> tests,
                      std::vector<std::string> args,
                      const testkit::harness_environment& environment = {}, bool terminal = false,
                      std::chrono::milliseconds slow_after = std::chrono::seconds(60)) {
    // The harness expects the program's path as the first argument, so it goes in front of the
    // caller's own: {"--list"} becomes {"/build/bin/suite", "--list"}.
    args.insert(args.begin(), "/build/bin/suite");
    std::ostringstream out;
    std::ostringstream err;
    const int status = testkit::run_tests(tests, args, environment,
                                          testkit::harness_io{out, err, terminal, slow_after});
    return {status, out.str(), err.str()};
}

inline std::string read(const std::filesystem::path& path) {
    // Binary mode keeps line endings as they are on Windows; a file that cannot be opened reads as
    // an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline testkit::test_descriptor make_test(std::string_view name, testkit::test_result (*function)(),
                                          std::uint32_t line) {
    testkit::test_descriptor test;
    test.name = name;
    test.function = function;
    test.kind = testkit::test_kind::unit;
    test.source_file = "tests/example.cpp";
    test.start_line = line;
    test.start_column = 6;
    return test;
}

}  // namespace unit
