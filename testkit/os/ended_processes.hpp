#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

// A process as a report names it: its id, and its command line as POSIX shell words (on
// Windows the path of its executable).
struct process_description {
    std::string id;
    std::string command_line;
};

// What kept the run from listing, or from ending, all of what a child left running: what the
// run says it ended is then not the whole of it.
struct leftover_failure {
    // Whether listing what was left failed, or ending what had been listed.
    enum class step : std::uint8_t { listing, ending };

    step failed = step::listing;
    // Why, as the system or the exception said it: "out of memory".
    std::string reason;

    // As a report says it: "could not list what was left: out of memory".
    std::string describe() const {
        return (failed == step::listing ? "could not list what was left: "
                                        : "could not end all of what was left: ") +
               reason;
    }
};

// The processes that a child left running after it had ended, which the run then ended: how
// many, and the first few of them by name; and what kept the run from listing or ending all of
// them, when something did.
struct ended_processes {
    // How many are named at most: a fork storm leaves thousands, and a report needs a few.
    static constexpr std::size_t named_limit = 8;

    std::size_t count = 0;
    std::vector<process_description> named;
    // The first failure to list or end what was left. Without one, `count` is all there was.
    std::optional<leftover_failure> failure;

    void add(process_description process) {
        if (named.size() < named_limit) {
            named.push_back(std::move(process));
        }
        ++count;
    }
    void add(ended_processes other) {
        for (process_description& process : other.named) {
            if (named.size() < named_limit) {
                named.push_back(std::move(process));
            }
        }
        count += other.count;
        if (!failure) {
            failure = std::move(other.failure);
        }
    }
};

}  // namespace testkit
