#pragma once

// The leanest way we know to run a child with its three streams on pipes and capture both
// outputs: posix_spawn and one poll loop on the calling thread. It is the floor that the
// benchmarks hold our own run-and-capture against.

#include <string>
#include <vector>

namespace bench {

struct floor_result {
    int status = 0;
    std::size_t out_bytes = 0;
    std::size_t err_bytes = 0;
};

// Runs `argv` with `envp`, writes `input` to its standard input and closes it, and reads both
// outputs to their end, keeping them when `keep` is set and dropping them otherwise.
floor_result floor_run(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                       const std::string& input, bool keep, std::string* out = nullptr,
                       std::string* err = nullptr);

}  // namespace bench
