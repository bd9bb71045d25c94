#include "testkit/harness/runner.hpp"

#include <new>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/notes.hpp"
#include "testkit/harness/replay_site.hpp"
#include "testkit/harness/running_test.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/interrupt.hpp"
#include "testkit/os/os_string.hpp"
#include "testkit/os/shell_line.hpp"
#include "testkit/os/temp_dir.hpp"
#include "testkit/os/thread_name.hpp"

namespace testkit {

namespace {

using clock = std::chrono::steady_clock;

// Calls a test function and turns whatever leaves it into a result. Nothing escapes: a failure
// ends only its own test.
test_result call_test(const test_descriptor& test) {
    try {
        return test.function();
    } catch (assertion_failure& failure) {
        return test_result::failure(std::move(failure.message()));
    } catch (const std::bad_alloc&) {
        return test_result::failure("the test ran out of memory");
    } catch (const std::exception& e) {
        return test_result::failure(e.what());
    } catch (...) {
        return test_result::failure("test ended with an exception of unknown type");
    }
}

outcome judge(const test_descriptor& test, test_result result) {
    switch (test.expected_failure) {
        case failure_expectation::none:
            break;
        case failure_expectation::any:
            if (result.passed) {
                return {verdict::failed, "test did not fail as expected"};
            }
            return {verdict::passed, {}};
        case failure_expectation::containing:
            if (result.passed) {
                return {verdict::failed, "test did not fail as expected"};
            }
            if (result.message.view().find(test.expected_message) == std::string_view::npos) {
                result.message.prepend("test failed, but its message does not contain " +
                                       std::string(test.expected_message) + "\nmessage:\n");
                return {verdict::failed, std::move(result.message)};
            }
            return {verdict::passed, {}};
    }
    return result.passed ? outcome{verdict::passed, {}}
                         : outcome{verdict::failed, std::move(result.message)};
}

std::optional<std::string> reason_not_run(const test_descriptor& test) {
    if (test.ignored) {
        return std::string(test.ignore_reason.value_or(""));
    }
    if (test.compile_fail || test.no_run) {
        return std::string("check only");
    }
    return std::nullopt;
}

// Spills a failure message of more than `threshold` bytes into a scratch file, so that the run
// holds no test's large message while the tests after it run: each may then use the memory that
// the first could. Done on the test's own thread before it hands the outcome over, so that with
// one test at a time the next starts only once the message is out of memory. A message that
// cannot be spilled stays in memory, whole.
void keep_out_of_memory(outcome& result, std::size_t threshold) noexcept {
    if (result.verdict != verdict::failed || result.message.size() <= threshold) {
        return;
    }
    try {
        result.message.spill(system_temp_directory(), threshold);
    } catch (...) {
        // No directory for temporary files could be named (no memory for its path): the message
        // stays where it is.
    }
}

}  // namespace

test_runner::test_runner(std::span<const test_descriptor* const> selected,
                         test_runner_settings settings, run_report& report, run_record& record)
    : selected_(selected),
      settings_(settings),
      report_(report),
      record_(record),
      timed_since_(selected.size()),
      not_handed_over_(selected.size()),
      threads_(selected.size()) {
    finished_.reserve(selected.size());
}

// Only when reporting failed and left tests running: their threads use this object's members.
test_runner::~test_runner() {
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void test_runner::run() {
    std::size_t next = 0;
    while ((next < selected_.size() && !interrupted()) || running_ > 0) {
        while (running_ < settings_.most_at_once && next < selected_.size() && !interrupted()) {
            start(next++);
        }
        if (running_ == 0) {
            continue;
        }
        finished_test done = take_finished();
        if (interrupted()) {
            // Its hook was killed, or refused a start: what it reports now is not its own doing,
            // nor are the hook's ending by the run's own SIGKILL and a replay of a run that the
            // interruption cut short.
            done.result.verdict = verdict::interrupted;
            done.result.message =
                "interrupted by " + interrupt_watch::describe(settings_.interrupted->load());
            done.result.notes.remark.clear();
            done.result.notes.replay.clear();
            done.result.notes.crashed = false;
            done.result.notes.left_running = 0;
            done.result.notes.left_running_names.clear();
            done.result.notes.late_output.reset();
            done.result.notes.leftover_failure.clear();
        }
        finish(*selected_[done.index], std::move(done.result));
    }
}

bool test_runner::interrupted() const {
    return settings_.interrupted != nullptr && settings_.interrupted->load() != 0;
}

void test_runner::start(std::size_t index) {
    const test_descriptor& test = *selected_[index];
    if (std::optional<std::string> reason = reason_not_run(test)) {
        finish_unstarted(test, outcome{verdict::ignored, std::move(*reason)});
        return;
    }
    report_.started(test);
    try {
        {
            const std::lock_guard lock(mutex_);
            timed_since_[index] = clock::now();
        }
        threads_[index] = std::thread([this, index] { run_on_own_thread(index); });
    } catch (const std::system_error& e) {
        std::string why = std::string("cannot start a thread for the test: ") + e.what();
        finish_unstarted(test, outcome{verdict::failed, std::move(why)});
        return;
    }
    ++running_;
    without_slow_note_.insert(index);
}

void test_runner::run_on_own_thread(std::size_t index) {
    const test_descriptor& test = *selected_[index];
    set_current_thread_name(test.name);
    // What the test notes with `note_output` is kept for --show-output only.
    test_notes notes;
    bool failure_in_flight = false;
    outcome result = [&] {
        const running_test context(
            {mutex_, changed_, timed_since_[index], failures_in_flight_, landed_},
            settings_.spill_messages_over, notes, settings_.keep_notes);
        std::optional<keep_temp_dirs_of_failures> keeping;
        if (settings_.keep_failed_homes) {
            keeping.emplace();
        }
        outcome judged = [&] {
            try {
                return judge(test, call_test(test));
            } catch (...) {
                // Judging copies the message; without memory for that, the test fails all the
                // same rather than ending the run.
                return outcome{verdict::failed, "the harness ran out of memory judging the test"};
            }
        }();
        // What a failing test left stays; anything else goes as the scope ends.
        if (keeping && judged.verdict == verdict::failed) {
            for (const std::filesystem::path& path : keeping->keep()) {
                note_context({"kept the home ",
                              shell_word(replay_site::current().path(native_bytes(path.native()))),
                              " for a replay by hand\n"});
            }
        }
        failure_in_flight = context.failure_in_flight();
        return judged;
    }();
    result.notes = std::move(notes);
    std::unique_lock lock(mutex_);
    const clock::time_point now = clock::now();
    result.seconds = std::chrono::duration<double>(now - timed_since_[index].value_or(now)).count();
    // When the test's own time began, by the wall clock: what it waited for untimed (the lock
    // that the tests take in turn) came before, as its `seconds` leave it out.
    result.started = std::chrono::system_clock::now() -
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::duration<double>(result.seconds));
    // The test has ended: what follows is not its time, and no note on a slow test fits it.
    timed_since_[index].reset();
    // Spilling frees memory for the tests still to end; the last of all would only pay for
    // writing and reading back its message. Once the run is interrupted no test starts any more,
    // and the message of every test that ends is replaced by what interrupted it.
    const bool others_to_end = not_handed_over_ > 1 && !interrupted();
    lock.unlock();
    if (others_to_end) {
        keep_out_of_memory(result, settings_.spill_messages_over);
    }
    lock.lock();
    finished_.push_back({index, std::move(result)});
    --not_handed_over_;
    changed_.notify_one();
    if (failure_in_flight) {
        --failures_in_flight_;
        landed_.notify_all();
    }
}

test_runner::finished_test test_runner::take_finished() {
    std::unique_lock lock(mutex_);
    while (finished_.empty()) {
        const slow_check check = check_slow_tests();
        if (check.due_now) {
            // Reported without the lock: a stream that blocks must not stop the tests from
            // finishing, nor their untimed waits.
            lock.unlock();
            report_.running_long(*selected_[*check.due_now], settings_.slow_test_note_after);
            lock.lock();
        } else if (check.next) {
            changed_.wait_until(lock, *check.next);
        } else {
            changed_.wait(lock);
        }
    }
    finished_test done = std::move(finished_.front());
    finished_.erase(finished_.begin());
    lock.unlock();
    threads_[done.index].join();
    without_slow_note_.erase(done.index);
    --running_;
    return done;
}

// A test's clock may stop and start again while the runner waits, so the earliest note is worked
// out afresh after every wake-up; a test in an untimed wait has none.
test_runner::slow_check test_runner::check_slow_tests() {
    std::optional<std::size_t> earliest;
    for (const std::size_t index : without_slow_note_) {
        if (timed_since_[index] && (!earliest || *timed_since_[index] < *timed_since_[*earliest])) {
            earliest = index;
        }
    }
    if (!earliest) {
        return {};
    }
    const clock::time_point due = *timed_since_[*earliest] + settings_.slow_test_note_after;
    if (clock::now() < due) {
        return {std::nullopt, due};
    }
    without_slow_note_.erase(*earliest);
    return {earliest, std::nullopt};
}

void test_runner::finish_unstarted(const test_descriptor& test, outcome result) {
    {
        const std::lock_guard lock(mutex_);
        --not_handed_over_;
    }
    finish(test, std::move(result));
}

void test_runner::finish(const test_descriptor& test, outcome result) {
    report_.finished(test, result);
    // What --show-output noted of the test's run has been shown and is read by no later report;
    // kept, it would hold a copy of the hook's output until the run ends.
    result.notes.output.clear();
    record_.add(test, std::move(result));
}

}  // namespace testkit
