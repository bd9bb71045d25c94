#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "testkit/harness/notes.hpp"
#include "testkit/harness/table.hpp"
#include "testkit/os/spillable_buffer.hpp"

namespace testkit {

// How a test ended, as every report of the harness (the console and JUnit) tells it. An ignored
// test was not run; JUnit calls it skipped. An interrupted one was ended by the run's
// interruption (Ctrl-C, a cancelled job), or could not start its hook after it: what it saw then
// was the run's own doing, so it is no failure of its own; JUnit calls it an error.
enum class verdict : std::uint8_t { passed, failed, ignored, interrupted };

// How one test ended, with what the reports show of it.
struct outcome {
    testkit::verdict verdict;
    // The failure message, the reason a test was ignored, or what interrupted it. A large failure
    // message is spilled into a scratch file once its test has ended (see `test_runner`).
    spillable_buffer message;
    double seconds = 0;
    test_notes notes = {};  // Its output (when --show-output asked), context and remarks.
    std::chrono::system_clock::time_point started = {};  // When it began, by the wall clock.
};

// Every outcome of one run, which the run keeps and the reports read: the console's summary and
// the JUnit report. A test that an interruption kept from starting has none.
class run_record {
  public:
    void add(const test_descriptor& test, outcome result) {
        outcomes_.insert_or_assign(&test, std::move(result));
    }

    // The outcome of `test`, or null when it has none.
    const outcome* find(const test_descriptor& test) const {
        const auto found = outcomes_.find(&test);
        return found != outcomes_.end() ? &found->second : nullptr;
    }

    std::size_t size() const noexcept { return outcomes_.size(); }

    // The outcomes by test, in table order: the table is one array, and its entries' addresses
    // rise with their positions.
    const std::map<const test_descriptor*, outcome>& by_test() const noexcept { return outcomes_; }

    // Every outcome, taken out of the record.
    std::map<const test_descriptor*, outcome> take() && { return std::move(outcomes_); }

  private:
    std::map<const test_descriptor*, outcome> outcomes_;
};

// How many tests of a record ended each way, how many passed although their hooks crashed, how
// many hooks left processes running, and for how many the run could not list or end all of what
// they left, as every report's summary counts them. A crash that failed its test is counted as a
// failure only: the summary says what the verdicts do not.
struct run_counts {
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t ignored = 0;
    std::size_t interrupted = 0;
    std::size_t crashed = 0;
    std::size_t left_running = 0;
    std::size_t leftover_failures = 0;

    // Whether the run passed: no test failed and none was interrupted.
    bool ok() const noexcept { return failed == 0 && interrupted == 0; }
};

inline run_counts count_of(const run_record& record) noexcept {
    run_counts counts;
    for (const auto& [test, result] : record.by_test()) {
        counts.passed += result.verdict == verdict::passed ? 1 : 0;
        counts.failed += result.verdict == verdict::failed ? 1 : 0;
        counts.ignored += result.verdict == verdict::ignored ? 1 : 0;
        counts.interrupted += result.verdict == verdict::interrupted ? 1 : 0;
        counts.crashed += result.notes.crashed && result.verdict == verdict::passed ? 1 : 0;
        counts.left_running += result.notes.left_running != 0 ? 1 : 0;
        counts.leftover_failures += result.notes.leftover_failure.empty() ? 0 : 1;
    }
    return counts;
}

}  // namespace testkit
