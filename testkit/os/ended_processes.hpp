#pragma once

#include <cstddef>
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

// The processes that a child left running after it had ended, which the run then ended: how
// many, and the first few of them by name.
struct ended_processes {
    // How many are named at most: a fork storm leaves thousands, and a report needs a few.
    static constexpr std::size_t named_limit = 8;

    std::size_t count = 0;
    std::vector<process_description> named;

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
    }
};

}  // namespace testkit
