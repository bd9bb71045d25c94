#pragma once

#include <cstdlib>

namespace fuzz {

// Stops the fuzzer with a crash, which it reports with the input, when a property fails.
inline void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace fuzz
