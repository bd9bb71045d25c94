#pragma once

#include <string>
#include <string_view>

#include "testkit/harness/table.hpp"
#include "tests/auto_pick_integration.hpp"

namespace support {

// The header of a failure of the integration test `test` in the report, with where the test is
// declared: "---- NAME (FILE:LINE) ----".
inline std::string failure_header(std::string_view test) {
    for (const testkit::test_descriptor& entry : auto_pick::test_registry()) {
        if (entry.name == test) {
            return "---- " + std::string(test) + " (" + std::string(entry.source_file) + ":" +
                   std::to_string(entry.start_line) + ") ----";
        }
    }
    return "---- no test named " + std::string(test) + " ----";
}

}  // namespace support
