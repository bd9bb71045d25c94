#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "testkit/harness/running_test.hpp"
#include "testkit/os/byte_buffer.hpp"

// The static table of tests that the harness runs: what one entry holds, and the macros that
// declare a test and describe it with its position from the compiler.
namespace testkit {

// What a test function gives back to the harness when it returns. A failing check normally
// throws `assertion_failure` instead; a test function may also return a failure.
struct test_result {
    static test_result success() { return {true, {}}; }
    static test_result failure(byte_buffer message) {
        failure_on_its_way(message.size());
        return {false, std::move(message)};
    }

    bool passed;
    byte_buffer message;
};

enum class test_kind : std::uint8_t { unit, integration, documentation_example, unclassified };

enum class failure_expectation : std::uint8_t {
    none,        // The test must return normally.
    any,         // The test must fail, with any message.
    containing,  // The test must fail with a message that contains `expected_message`.
};

// One entry of a static, read-only test table.
struct test_descriptor {
    std::string_view name;
    test_result (*function)();
    bool ignored = false;
    std::optional<std::string_view> ignore_reason;
    failure_expectation expected_failure = failure_expectation::none;
    std::string_view expected_message;
    // Check-only marks: tests that are only built, or expected not to build, are never run here.
    bool compile_fail = false;
    bool no_run = false;
    test_kind kind = test_kind::unclassified;
    // Where the test function's name is declared; columns count from 1 and the end column is
    // just past the name.
    std::string_view source_file;
    std::uint32_t start_line = 0;
    std::uint32_t start_column = 0;
    std::uint32_t end_line = 0;
    std::uint32_t end_column = 0;
};

// Adapts a test body (no arguments, no result) to a test function: it calls the body and returns
// success. Whatever the body throws goes on to the harness.
template <void (*Body)()>
test_result run_body() {
    Body();
    return test_result::success();
}

// Where a test's name is declared, as the compiler saw it: the file relative to the project root
// (the build maps the source directory away from __FILE__), the line, and the column, from 1.
struct source_position {
    std::string_view file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// A descriptor for a test that runs `function`, declared at `at`, with every other field at its
// default. The end of the name is on the same line, just past it.
constexpr test_descriptor describe_test(std::string_view name, test_result (*function)(),
                                        test_kind kind, source_position at) {
    test_descriptor test;
    test.name = name;
    test.function = function;
    test.kind = kind;
    test.source_file = at.file;
    test.start_line = at.line;
    test.start_column = at.column;
    test.end_line = at.line;
    test.end_column = at.column + static_cast<std::uint32_t>(name.size());
    return test;
}

// Whether a table's names are in ascending byte order with none twice: what a static table must
// be, checked at compile time with `static_assert`.
constexpr bool sorted_and_unique(std::span<const test_descriptor> tests) {
    for (std::size_t i = 1; i < tests.size(); ++i) {
        if (!(tests[i - 1].name < tests[i].name)) {
            return false;
        }
    }
    return true;
}

// Declares the test function `name` (no arguments, no result) and records where its name stands:
//
//     TESTKIT_TEST(emits_auto_pick_on_clean_startup) {
//         ...
//     }
//
// The declaration starts its line, as the project's formatting keeps every namespace-scope
// declaration, so the name begins just past "TESTKIT_TEST(". The position is kept in
// `<name>_declared_at` for `TESTKIT_DESCRIBE`.
#define TESTKIT_TEST(name)                                                        \
    constexpr ::testkit::source_position name##_declared_at{                      \
        __FILE__, __LINE__, static_cast<std::uint32_t>(sizeof("TESTKIT_TEST("))}; \
    void name()

// The descriptor of a test declared with `TESTKIT_TEST`, of the given `testkit::test_kind`.
#define TESTKIT_DESCRIBE(name, kind) \
    ::testkit::describe_test(#name, ::testkit::run_body<name>, kind, name##_declared_at)

}  // namespace testkit
