#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "testkit/os/byte_buffer.hpp"

// What a test tells the report beyond its verdict, noted while it runs (see running_test.hpp for
// the noting):
//   - its output (what it ran and what that printed), kept for `--show-output` only; without it
//     the harness keeps none, and noting costs nothing;
//   - its context: how to run again by hand what it ran (the home, the variables, the payload, a
//     command), small and always kept, shown under a failing test's message and, with
//     `--show-output`, with every test's output;
//   - its remarks: short facts for the test's line in the report, such as how a hook ended when
//     the verdict does not depend on it;
//   - what the hooks it ran left running, which the run ended, and what kept the run from
//     listing or ending all of that, which the run's summary counts whatever the verdict.
namespace testkit {

// What one test noted.
struct test_notes {
    byte_buffer output;
    // How to run again by hand what the test ran (the home, the variables, the payload, the
    // replay line), shown under a failure.
    std::string replay;
    std::string remark;
    bool crashed = false;
    std::size_t left_running = 0;
    std::string left_running_names;
    // Where the hook exited in each of its streams, in bytes, when some output came after that.
    struct exit_offsets {
        std::size_t out = 0;
        std::size_t err = 0;
    };
    std::optional<exit_offsets> late_output;
    // Why the run could not list or end all of what a hook left ("could not list what was left:
    // out of memory"); empty when it could.
    std::string leftover_failure;
};

}  // namespace testkit
