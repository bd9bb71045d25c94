/*
 * Runs a table of tests and turns the results into a report and an exit status. run_tests parses
 * the arguments, selects the tests and hands them to run_selected, which starts a thread per test
 * and collects the outcomes through a locked queue. On each worker, call_test catches what the
 * test throws and judge weighs the result against the expected failure. The reporter is used only
 * on the calling thread, so its counters and stream need no lock.
 */
#include "testkit/harness.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "testkit/assert.hpp"
#include "testkit/thread_name.hpp"

namespace testkit {

namespace {

enum class verdict { passed, failed, ignored };

struct outcome {
    verdict result;
    std::string message;  // The failure message, or the reason a test was ignored.
};

// Calls a test function and turns whatever leaves it into an outcome. Nothing escapes: a
// failure ends only its own test.
test_result call_test(const test_descriptor& test) {
    // An exception that left the thread's function would call std::terminate and end the whole
    // run, so the last handler takes whatever the first two do not.
    try {
        return test.function();
    } catch (const assertion_failure& failure) {
        return test_result::failure(failure.message());
    } catch (const std::exception& e) {
        return test_result::failure(e.what());
    } catch (...) {
        return test_result::failure("test ended with an exception of unknown type");
    }
}

// Compares what happened with what the descriptor expects. With an expected message "overflow", a
// failure saying "integer overflow" passes, one saying "bad index" fails with both texts shown,
// and a normal return fails too. An empty expected message is found in every text, so then any
// failure passes.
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
            if (result.message.find(test.expected_message) == std::string::npos) {
                return {verdict::failed, "test failed, but its message does not contain " +
                                             std::string(test.expected_message) + "\nmessage:\n" +
                                             result.message};
            }
            return {verdict::passed, {}};
    }
    return result.passed ? outcome{verdict::passed, {}}
                         : outcome{verdict::failed, std::move(result.message)};
}

// Gives nothing when the test is to run. An empty string still means it is not run, only without a
// reason to print, so callers must test the optional and not the text.
std::optional<std::string> reason_not_run(const test_descriptor& test) {
    if (test.ignored) {
        return std::string(test.ignore_reason.value_or(""));
    }
    if (test.compile_fail || test.no_run) {
        return std::string("check only");
    }
    return std::nullopt;
}

// Prints as tests finish: a line per test, or a character per test when quiet.
class reporter {
  public:
    reporter(std::ostream& out, bool quiet) : out_(out), quiet_(quiet) {}

    void start(std::size_t count) {
        out_ << "\nrunning " << count << (count == 1 ? " test\n" : " tests\n");
    }

    void finished(const test_descriptor& test, const outcome& result) {
        if (quiet_) {
            out_ << (result.result == verdict::passed   ? '.'
                     : result.result == verdict::failed ? 'F'
                                                        : 'i');
            // Breaks the line after every 88 characters: 90 tests give a line of 88 and a line of
            // 2, which summary ends.
            if (++printed_ % 88 == 0) {
                out_ << '\n';
            }
        } else {
            out_ << "test " << test.name << " ... ";
            switch (result.result) {
                case verdict::passed:
                    out_ << "ok\n";
                    break;
                case verdict::failed:
                    out_ << "FAILED\n";
                    break;
                case verdict::ignored:
                    out_ << "ignored";
                    if (!result.message.empty()) {
                        out_ << ", " << result.message;
                    }
                    out_ << '\n';
                    break;
            }
        }
        // Flushed after each test, so that the results so far are visible even if a later test
        // takes down the process.
        out_.flush();
        switch (result.result) {
            case verdict::passed:
                ++passed_;
                break;
            case verdict::failed:
                failures_.emplace_back(test.name, result.message);
                break;
            case verdict::ignored:
                ++ignored_;
                break;
        }
    }

    // Prints every failure's message verbatim, then the summary. Returns whether all passed.
    bool summary(std::size_t filtered_out, std::chrono::steady_clock::duration elapsed) {
        // A count that is a multiple of 88 has just had its line break from finished, and with no
        // tests there is no line to end.
        if (quiet_ && printed_ % 88 != 0) {
            out_ << '\n';
        }
        if (!failures_.empty()) {
            out_ << "\nfailures:\n";
            for (const auto& [name, message] : failures_) {
                out_ << "\n---- " << name << " ----\n";
                out_.write(message.data(), static_cast<std::streamsize>(message.size()));
                out_ << '\n';
            }
            out_ << "\nfailures:\n";
            for (const auto& failure : failures_) {
                out_ << "    " << failure.first << '\n';
            }
        }
        const double seconds = std::chrono::duration<double>(elapsed).count();
        char time[32];
        std::snprintf(time, sizeof time, "%.2fs", seconds);
        out_ << "\ntest result: " << (failures_.empty() ? "ok" : "FAILED") << ". " << passed_
             << " passed; " << failures_.size() << " failed; " << ignored_ << " ignored; "
             << filtered_out << " filtered out; finished in " << time << "\n\n";
        out_.flush();
        return failures_.empty();
    }

  private:
    std::ostream& out_;
    bool quiet_;
    std::size_t printed_ = 0;
    std::size_t passed_ = 0;
    std::size_t ignored_ = 0;
    // The names are views into the descriptors, which must outlive the reporter; the messages are
    // copies.
    std::vector<std::pair<std::string_view, std::string>> failures_;
};

// Runs each selected test on a thread of its own, at most `limit` at a time, and reports each
// outcome on the calling thread as it arrives.
void run_selected(const std::vector<const test_descriptor*>& selected, unsigned limit,
                  reporter& report) {
    // The index is the test's place in both `selected` and `threads`, which leads from a result
    // back to its descriptor and the thread to join.
    struct finished_test {
        std::size_t index;
        outcome result;
    };
    // Guards only `finished`. The counters and `threads` are touched by the calling thread alone.
    // Workers refer to these locals, which is sound because the loop ends only when each started
    // thread has been joined.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<finished_test> finished;
    // Sized up front so that slots match indexes; the slot of a test that never started stays
    // empty and is not joined.
    std::vector<std::thread> threads(selected.size());

    std::size_t next = 0;
    std::size_t running = 0;
    // Fills the free places, then waits for one result. With a limit of 2 and three tests, the
    // first two start together and the third starts when either is done. The limit must be at
    // least 1, or nothing would ever start.
    while (next < selected.size() || running > 0) {
        while (running < limit && next < selected.size()) {
            const std::size_t index = next++;
            const test_descriptor& test = *selected[index];
            if (std::optional<std::string> reason = reason_not_run(test)) {
                report.finished(test, outcome{verdict::ignored, std::move(*reason)});
                continue;
            }
            try {
                // The index is captured by value, since it changes with each pass while the worker
                // still runs; the worker looks up its descriptor again through it.
                threads[index] = std::thread([&, index] {
                    const test_descriptor& own = *selected[index];
                    set_current_thread_name(own.name);
                    outcome result = judge(own, call_test(own));
                    std::lock_guard lock(mutex);
                    finished.push_back({index, std::move(result)});
                    changed.notify_one();
                });
                // Counted only once the thread exists. A test whose thread cannot start is
                // reported as failed at once, and no result is awaited for it.
                ++running;
            } catch (const std::system_error& e) {
                report.finished(
                    test, outcome{verdict::failed,
                                  std::string("cannot start a thread for the test: ") + e.what()});
            }
        }
        // Reached when the last tests were all ignored or could not start; no worker is left to
        // signal, so waiting here would never end.
        if (running == 0) {
            continue;
        }
        std::unique_lock lock(mutex);
        // The predicate covers spurious wake-ups and a result that was queued before this wait
        // began.
        changed.wait(lock, [&] { return !finished.empty(); });
        finished_test done = std::move(finished.front());
        finished.pop_front();
        // Released before joining and printing, so that other workers can queue their results
        // meanwhile.
        lock.unlock();
        threads[done.index].join();
        --running;
        report.finished(*selected[done.index], done.result);
    }
}

}  // namespace

int run_tests(std::span<const test_descriptor> tests, std::span<const std::string> args,
              std::ostream& out, std::ostream& err) {
    constexpr int failure_status = 101;
    const std::string_view program = args.empty() ? "tests" : std::string_view(args.front());
    harness_options options;
    try {
        // An empty argument list has no program name to skip, and subspan(1) on it would be out of
        // range.
        options = parse_harness_options(args.empty() ? args : args.subspan(1));
    } catch (const error& e) {
        err << "error: " << e.what() << "\n\n" << harness_usage(program);
        return failure_status;
    }
    if (options.help) {
        out << harness_usage(program);
        return 0;
    }

    std::vector<const test_descriptor*> selected;
    for (const test_descriptor& test : tests) {
        if (is_selected(options, test.name)) {
            selected.push_back(&test);
        }
    }
    // Lists what the filters leave, including tests marked ignored, and runs nothing.
    if (options.list) {
        for (const test_descriptor* test : selected) {
            out << test->name << ": test\n";
        }
        out << '\n' << selected.size() << (selected.size() == 1 ? " test\n" : " tests\n");
        return 0;
    }

    // hardware_concurrency may return 0 when the number is unknown; max turns that into one
    // thread.
    const unsigned limit =
        options.test_threads.value_or(std::max(1U, std::thread::hardware_concurrency()));
    const auto started = std::chrono::steady_clock::now();
    reporter report(out, options.quiet);
    report.start(selected.size());
    run_selected(selected, limit, report);
    const bool all_passed =
        report.summary(tests.size() - selected.size(), std::chrono::steady_clock::now() - started);
    return all_passed ? 0 : failure_status;
}

int test_main_static(std::span<const test_descriptor> tests, int argc, char** argv) {
    // Owns the strings for the whole run, as run_tests sees them only through spans and views.
    std::vector<std::string> args(argv, argv + argc);
    return run_tests(tests, args, std::cout, std::cerr);
}

}  // namespace testkit
