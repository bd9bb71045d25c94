#pragma once

#include <cstdint>

namespace testkit {

// How a test ended, as every report of the harness (the console and JUnit) tells it. An ignored
// test was not run; JUnit calls it skipped.
enum class verdict : std::uint8_t { passed, failed, ignored };

}  // namespace testkit
