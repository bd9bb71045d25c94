#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/harness/outcome.hpp"

// A JUnit XML report, in the form that CI systems read (Jenkins, GitLab, Bazel).
namespace testkit::junit {

struct test_case {
    std::string_view name;
    std::string_view file;
    std::uint32_t line = 0;
    verdict result = verdict::passed;
    std::string message;  // The failure message, or why the test was skipped; any bytes.
    double seconds = 0;
};

// The whole report: one suite named `suite` that holds `cases` in the given order.
std::string render(std::string_view suite, const std::vector<test_case>& cases, double seconds);

// `text` as XML character data: decoded as UTF-8 with invalid sequences replaced, characters
// that XML 1.0 does not allow replaced with U+FFFD, and markup characters escaped, so any bytes
// give a well-formed document. Carriage returns are kept as references, which parsers do not
// normalise away.
std::string escape(std::string_view text);

}  // namespace testkit::junit
