// The reporting floor: the leanest program that does what a failing run of the hook must do. It
// runs the hook as the keep floor does, keeping both streams whole, and then writes what the
// failure message has to show, the hook's whole standard error after a short first line, to its
// own standard output in one `writev`. The benchmark starts it in place of auto_pick_integration,
// so that both pay for a process of their own and both write their report into the same kind of
// pipe or file.
//
// Usage: reporting_floor INPUT PROGRAM [ARGUMENT...]
// INPUT goes to PROGRAM's standard input; PROGRAM runs with this program's environment.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/floor_posix.hpp"

extern char** environ;

namespace {

// How the hook ended, in the words of the failure message, so that the prefix is as long as the
// one that the failing run writes.
std::string ending(int status) {
    char text[64];
    if (WIFEXITED(status)) {
        std::snprintf(text, sizeof text, "exit status: %d", WEXITSTATUS(status));
    } else {
        std::snprintf(text, sizeof text, "signal: %d", WTERMSIG(status));
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(
            "Usage: reporting_floor INPUT PROGRAM [ARGUMENT...]\n\n"
            "The reporting floor of scripts/bench.sh: runs PROGRAM with INPUT on its standard "
            "input\n"
            "and this program's environment, keeps both of its streams whole, and writes the\n"
            "failure message's first line and PROGRAM's whole standard error to standard output.\n"
            "Exits 0 when PROGRAM exited 0, 1 when it did not, 2 on a usage or write error.\n",
            stdout);
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: reporting_floor INPUT PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const std::string input = argv[1];
    const std::vector<std::string> program(argv + 2, argv + argc);
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    const bench::kept_output kept = bench::floor_run_keep(program, env, input);
    const std::string prefix =
        "tolv plugin-session-start exited non-zero: status=" + ending(kept.result.status) +
        " stderr=";
    if (!bench::write_report(STDOUT_FILENO, prefix, kept.err)) {
        std::perror("reporting_floor: writing the report");
        return 2;
    }
    // A failure of the hook is a failure of the run, as it is for the test.
    return kept.result.status == 0 ? 0 : 1;
}
