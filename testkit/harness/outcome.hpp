#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "testkit/os/byte_buffer.hpp"

namespace testkit {

// How a test ended, as every report of the harness (the console and JUnit) tells it. An ignored
// test was not run; JUnit calls it skipped.
enum class verdict : std::uint8_t { passed, failed, ignored };

// How one test ended, with what the reports show of it.
struct outcome {
    testkit::verdict verdict;
    byte_buffer message;  // The failure message, or the reason a test was ignored.
    double seconds = 0;
    byte_buffer notes = {};  // What the test noted with `note_output`, when --show-output asked.
    std::chrono::system_clock::time_point started = {};  // When it began, by the wall clock.
};

}  // namespace testkit
