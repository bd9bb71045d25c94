#pragma once

#include <cstddef>
#include <string>

#include "testkit/os/byte_buffer.hpp"

// What a test tells the report beyond its verdict, noted while it runs (see test_context.hpp for
// the noting):
//   - its output (what it ran and what that printed), kept for `--show-output` only; without it
//     the harness keeps none, and noting costs nothing;
//   - its context: how to run again by hand what it ran (the home, the variables, the payload, a
//     command), small and always kept, shown under a failing test's message and, with
//     `--show-output`, with every test's output;
//   - its remarks: short facts for the test's line in the report, such as how a hook ended when
//     the verdict does not depend on it.
namespace testkit {

// What one test noted.
struct test_notes {
    byte_buffer output;
    std::string context;
    std::string remark;
    bool crashed = false;
    std::size_t left_running = 0;
    std::string left_running_names;
};

}  // namespace testkit
