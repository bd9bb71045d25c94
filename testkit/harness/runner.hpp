#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "testkit/harness/outcome.hpp"
#include "testkit/harness/run_report.hpp"
#include "testkit/harness/table.hpp"

// The running of the selected tests: each on a thread of its own, at most a given number at a
// time, with a note for a test that runs long and each outcome reported as it arrives.
namespace testkit {

struct test_runner_settings {
    unsigned most_at_once = 1;       // Tests running at once.
    bool keep_notes = false;         // Whether what tests note with `note_output` is kept.
    bool keep_failed_homes = false;  // Whether a failing test's temporary directories stay.
    // A test still running after this long gets a one-line note on `err`, once.
    std::chrono::milliseconds slow_test_note_after = std::chrono::seconds(60);
    // Set, to the signal's number, when the run was interrupted; null when it cannot be.
    const std::atomic<int>* interrupted = nullptr;
    // A failure message of more bytes than this is spilled into a scratch file once its test has
    // ended, unless no other test is left to end; smaller ones cost less in memory than a file
    // would.
    std::size_t spill_messages_over = std::size_t{1} << 20;
};

class test_runner {
  public:
    // Reports each outcome, and each test that runs long, to `report` and keeps each outcome in
    // `record`.
    test_runner(std::span<const test_descriptor* const> selected, test_runner_settings settings,
                run_report& report, run_record& record);
    ~test_runner();

    test_runner(const test_runner&) = delete;
    test_runner& operator=(const test_runner&) = delete;

    // Runs every selected test, or, once the run is interrupted, only lets those running end.
    void run();

  private:
    using clock = std::chrono::steady_clock;

    struct finished_test {
        std::size_t index;
        outcome result;
    };

    bool interrupted() const;
    // Starts the test at `index` on a thread of its own, or reports at once why it does not run.
    void start(std::size_t index);
    // The body of a test's thread: runs it, judges it, and hands the outcome over.
    void run_on_own_thread(std::size_t index);
    // Waits until a test has finished, noting slow tests meanwhile, and takes it.
    finished_test take_finished();
    // Under `mutex_`: the running test without a note whose time is up first, which is then
    // counted as noted, or else when the next one's will be up, if ever.
    struct slow_check {
        std::optional<std::size_t> due_now;
        std::optional<clock::time_point> next;
    };
    slow_check check_slow_tests();
    // Reports an outcome and keeps it in the record.
    void finish(const test_descriptor& test, outcome result);
    // The same for a test that ends without a thread of its own (ignored, or no thread for it).
    void finish_unstarted(const test_descriptor& test, outcome result);

    std::span<const test_descriptor* const> selected_;
    test_runner_settings settings_;
    run_report& report_;
    run_record& record_;

    std::mutex mutex_;
    std::condition_variable changed_;
    // Under `mutex_`: what has finished and not yet been taken, and when each running test's time
    // began (nothing while its clock is paused; see running_test.hpp).
    std::vector<finished_test> finished_;  // Room for every test, so a push never allocates.
    std::vector<std::optional<clock::time_point>> timed_since_;
    // Under `mutex_`: how many running tests fail with a message that is still to be spilled;
    // `landed_` is signalled whenever one has handed its outcome over.
    std::size_t failures_in_flight_ = 0;
    std::condition_variable landed_;
    // Under `mutex_`: the selected tests whose outcome has not been handed over yet.
    std::size_t not_handed_over_;
    // Only on the calling thread: the running tests that have no note yet, and the threads.
    std::set<std::size_t> without_slow_note_;
    std::vector<std::thread> threads_;
    std::size_t running_ = 0;
};

}  // namespace testkit
