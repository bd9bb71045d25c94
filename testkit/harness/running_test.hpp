#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>

#include "testkit/harness/notes.hpp"

// What a running test may tell the run it runs in, and ask of it, in one place: its clock, the
// failures of other tests it may wait for, and its notes. The runner makes one `running_test` on
// each test's own thread; the functions below reach the calling thread's, and on a thread that
// runs no test they do nothing (and `output_notes_wanted` says no).
namespace testkit {

// --- What a test calls ----------------------------------------------------------------------

// While it lives, the running test is waiting for something shared (a process-wide lock that
// only one test may hold at a time) and its clock stands still; when it goes, the clock starts
// again from zero. So the note on a slow test, the time the report gives it and its timestamp
// count only the test's own work from its last pause on, never the wait for another test: with
// four threads and one test that hangs holding the lock, only that one gets a note. A test
// without one is timed from its start. Not meant to be nested.
class clock_paused {
  public:
    clock_paused() noexcept;
    ~clock_paused();
    clock_paused(const clock_paused&) = delete;
    clock_paused& operator=(const clock_paused&) = delete;
};

// Waits (for at most 30 seconds) until every other test that is failing with a message large
// enough to be spilled has handed it over, spilled. For a test that has just taken what the test
// before it held: that one released it on its way out, before its message left memory, and this
// one would otherwise capture its own output beside that message. Best called with the clock
// paused.
void await_spilled_failures() noexcept;

// Tells the run that the running test is about to fail with a message of `message_size` bytes.
// Called where a failure is made (`test_result::failure`, `assertion_failure`), while the test may
// still hold what it shares with others, so that the test that takes it next can wait for a
// large message to leave memory first.
void failure_on_its_way(std::size_t message_size) noexcept;

// Whether the running test's output notes are kept, so that a test can skip building a note that
// would be thrown away (a copy of a large captured stream, say).
bool output_notes_wanted() noexcept;

// Adds `pieces` to the running test's output notes, one after the other, as they stand; nothing
// when they are not kept. All or nothing: when memory for them all runs out, the notes get one
// line that says so instead, since a note must never change how its test ends. The notes grow in
// place, so a note of a large stream costs that stream once.
void note_output(std::initializer_list<std::string_view> pieces) noexcept;
inline void note_output(std::string_view text) noexcept {
    note_output({text});
}

// Adds `pieces` to the running test's context, all or nothing, as for `note_output`.
void note_context(std::initializer_list<std::string_view> pieces) noexcept;

// Adds a remark for the running test's line in the report; a second one follows the first after
// "; ".
void note_remark(std::string_view text) noexcept;

// Notes that what the running test ran crashed, which the run's summary counts whatever the
// test's verdict: a test that judges only what a hook printed passes a hook that crashed, and the
// summary must not hide that.
void note_crash() noexcept;

// Notes that what the running test ran left `count` processes running that the run then ended;
// `names` names them, a line each. The run's summary counts the tests that did, whatever their
// verdicts.
void note_left_running(std::size_t count, std::string_view names) noexcept;

// Notes that some of what the running test's hook wrote came after it had exited, from processes
// it left: how many bytes of each stream had come by its exit. The JSON report carries them.
void note_late_output(std::size_t out_at_exit, std::size_t err_at_exit) noexcept;

// Notes that the run could not list or end all of what the running test ran left running, and
// why (`what`, as "could not list what was left: out of memory"), so that it is never taken for
// nothing left. The run's summary counts the tests that did, whatever their verdicts.
void note_leftover_failure(std::string_view what) noexcept;

// --- What the runner makes ------------------------------------------------------------------

// The runner's share of one running test, under the runner's mutex: when the test's time began
// (nothing while its clock is paused), with `changed` to have the runner look again, and how many
// running tests are failing with a message still to be spilled, whose every decrease `landed`
// announces.
struct test_schedule {
    std::mutex& mutex;
    std::condition_variable& changed;
    std::optional<std::chrono::steady_clock::time_point>& since;
    std::size_t& failures_in_flight;
    std::condition_variable& landed;
};

// One running test as the run sees it, for as long as it lives, on the thread that made it: its
// clock and its spilling (`schedule`, failures over `spill_threshold` bytes), and its notes, whose
// output is kept only when `keep_output` is set.
class running_test {
  public:
    running_test(test_schedule schedule, std::size_t spill_threshold, test_notes& notes,
                 bool keep_output) noexcept;
    ~running_test();
    running_test(const running_test&) = delete;
    running_test& operator=(const running_test&) = delete;

    // Whether the test told of a failure to spill that it has not handed over yet; the runner
    // counts it off once it has.
    bool failure_in_flight() const noexcept { return in_flight_; }

  private:
    friend class clock_paused;
    friend void await_spilled_failures() noexcept;
    friend void failure_on_its_way(std::size_t) noexcept;
    friend bool output_notes_wanted() noexcept;
    friend void note_output(std::initializer_list<std::string_view>) noexcept;
    friend void note_context(std::initializer_list<std::string_view>) noexcept;
    friend void note_remark(std::string_view) noexcept;
    friend void note_crash() noexcept;
    friend void note_left_running(std::size_t, std::string_view) noexcept;
    friend void note_late_output(std::size_t, std::size_t) noexcept;
    friend void note_leftover_failure(std::string_view) noexcept;

    // Sets when the test's time began, and has the runner look again.
    void set_since(std::optional<std::chrono::steady_clock::time_point> since) noexcept;

    test_schedule schedule_;
    std::size_t spill_threshold_;
    bool in_flight_ = false;
    test_notes& notes_;
    bool keep_output_;
    running_test* previous_;
};

}  // namespace testkit
