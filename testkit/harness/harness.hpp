#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/harness/protocol.hpp"
#include "testkit/harness/table.hpp"

// A small test harness for a static table of tests: it selects tests by name, runs each on a
// thread of its own, reports every outcome by name, and gives the process its exit status. The
// table is in table.hpp, the command line in options.hpp, the protocols of CI systems and
// build tools in protocol.hpp; this is the run.
namespace testkit {

// Where the report goes.
struct harness_io {
    std::ostream& out;
    std::ostream& err;
    bool out_is_terminal = false;
    // A test still running after this long gets a note on `err` (there is no time limit).
    std::chrono::milliseconds slow_test_note_after = std::chrono::seconds(60);
    // Set, to the signal's number, when the run was interrupted from outside (see
    // `interrupt_watch`): no further test starts, those running are reported as interrupted, and
    // the premature-exit file stays. Null: the run cannot be interrupted.
    const std::atomic<int>* interrupted = nullptr;
    // The built executables that the tests locate, for --help and the line that starts a run.
    std::span<const std::string_view> located_targets = {};
    // Called once on the calling thread before the first test starts, and only when tests are to
    // run (not for a listing, the usage or an invalid command line), while no other thread of the
    // harness runs yet: where `test_main_static` starts watching for interruptions, which costs a
    // thread that a listing does not need.
    std::function<void()> before_running = {};
};

// Runs the harness over `tests` with the command line `args` (program name first). Writes the
// report to `io.out` and problems with the command line to `io.err`. Returns the exit status:
// 101 when a selected test failed or the command line was invalid, else 0 (also when none was
// selected).
int run_tests(std::span<const test_descriptor> tests, std::span<const std::string> args,
              const harness_environment& environment, const harness_io& io);

// The same with the environment of the process and a report that is not on a terminal.
int run_tests(std::span<const test_descriptor> tests, std::span<const std::string> args,
              std::ostream& out, std::ostream& err);

// The same for `main`: with the process's own arguments, environment and standard streams.
// `located_targets` as for `harness_usage`.
int test_main_static(std::span<const test_descriptor> tests, int argc, char** argv,
                     std::span<const std::string_view> located_targets = {});

}  // namespace testkit
