// The floor of the four tests, as a whole process of its own: the same four hook runs that
// auto_pick_integration makes, done the leanest way we know. For each: a home made with
// mkdtemp, the clear test's entry seeded, the environment edited as the tests edit it, the hook
// started with posix_spawn, its payload written and both outputs kept through one poll loop on
// this thread (bench/floor_posix.cpp), waitpid, and the home removed. No threads, no harness, no
// checks but the one that the run happened: what auto_pick_integration costs above this is the
// price of its harness, its containment and its three threads per run.
//
// Takes the tolv to run from TARGET_FILE_tolv, as auto_pick_integration does. Exits 0 when every
// hook ran and answered as a conforming tolv does, 1 otherwise.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/floor_posix.hpp"
#include "tests/auto_pick/constants.hpp"
#include "tests/auto_pick/live_registry.hpp"

namespace {

struct scenario {
    std::string payload;
    std::vector<std::pair<std::string, std::string>> extra;
    bool seeded;
    bool answers;  // Whether a conforming tolv prints the envelope.
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(
            "Usage: TARGET_FILE_tolv=TOLV suite_floor\n\n"
            "The floor of the four tests for scripts/bench.sh: runs TOLV as the four tests of\n"
            "auto_pick_integration do, each in a fresh home, the leanest way, and checks only "
            "that\n"
            "each answered as a conforming tolv does. Exits 0 when all four did, 1 otherwise.\n"
            "It takes no arguments.\n",
            stdout);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "suite_floor: unknown argument '%s'; try --help\n", argv[1]);
        return 2;
    }
    const char* tolv = ::getenv("TARGET_FILE_tolv");
    if (tolv == nullptr) {
        std::fputs("suite_floor: TARGET_FILE_tolv is not set\n", stderr);
        return 1;
    }
    const std::vector<std::string> removed(std::begin(auto_pick::REMOVED_VARIABLES),
                                           std::end(auto_pick::REMOVED_VARIABLES));
    const scenario scenarios[] = {
        {std::string(auto_pick::STARTUP_PAYLOAD), {}, false, true},
        {std::string(auto_pick::AGENT_STARTUP_PAYLOAD), {}, false, false},
        {std::string(auto_pick::STARTUP_PAYLOAD), {{"TOLV_HANDOFF_CHILD", "1"}}, false, false},
        {auto_pick::clear_payload(auto_pick::TEST_SESSION_ID),
         {{"TOLV_SESSION_ID", std::string(auto_pick::TEST_SESSION_ID)},
          {"QOR_TRAMPOLINE_GUARD", "1"}},
         true,
         true},
    };
    int status = 0;
    for (const scenario& s : scenarios) {
        const char* parent = ::getenv("TMPDIR");
        std::string pattern = std::string(parent != nullptr ? parent : "/tmp") + "/.tmpXXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("suite_floor: cannot make a home");
            return 1;
        }
        const std::string home = pattern;
        if (s.seeded) {
            auto_pick::seed_live_tolv(home, auto_pick::CLEAR_TOLV_ID, auto_pick::TEST_SESSION_ID);
        }
        std::vector<std::pair<std::string, std::string>> set = {
            {"QOR_HOME", home}, {"HOME", home}, {"USERPROFILE", home}};
        std::vector<std::string> remove = removed;
        for (const auto& edit : s.extra) {
            set.push_back(edit);
            std::erase(remove, edit.first);
        }
        std::string out;
        std::string err;
        const bench::floor_result result =
            bench::floor_run({tolv, "plugin-session-start"}, bench::environment_with(set, remove),
                             s.payload, true, &out, &err);
        const bool answered = out.find("<qor-live-auto-pick>") != std::string::npos ||
                              out.find("hookSpecificOutput") != std::string::npos;
        if (answered != s.answers || (s.answers && result.status != 0)) {
            std::fprintf(stderr, "suite_floor: the hook did not answer as expected (status %d)\n",
                         result.status);
            status = 1;
        }
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    return status;
}
