#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "testkit/harness/harness.hpp"
#include "testkit/harness/junit.hpp"
#include "testkit/harness/outcome.hpp"

// The report on the console: a line (or a character) per test as it finishes, then the failures
// and the summary, the way Rust's libtest prints them.
namespace testkit {

// ANSI colours for the report, or nothing at all.
struct palette {
    std::string_view green, red, yellow, reset;
};

palette palette_for(bool colour);

// Prints as tests finish, a line per test or a character per test when quiet, and keeps every
// outcome for the summary and the JUnit report.
class reporter {
  public:
    reporter(std::ostream& out, bool quiet, palette colours)
        : out_(out), quiet_(quiet), colours_(colours) {}

    void start(std::size_t count);

    void finished(const test_descriptor& test, outcome result);

    // Prints every failure's message verbatim, then the summary. Returns whether all passed.
    bool summary(std::size_t filtered_out, double seconds);

    // The outcomes in the order of `tests`, for the JUnit report.
    std::vector<junit::test_case> junit_cases(std::span<const test_descriptor* const> tests) const;

  private:
    std::ostream& out_;
    bool quiet_;
    palette colours_;
    std::size_t printed_ = 0;
    std::map<const test_descriptor*, outcome> outcomes_;
};

}  // namespace testkit
