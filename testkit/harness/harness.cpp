#include "testkit/harness/harness.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/console_report.hpp"
#include "testkit/harness/junit.hpp"
#include "testkit/harness/outcome.hpp"
#include "testkit/harness/output_note.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/fs.hpp"
#include "testkit/os/interrupt.hpp"
#include "testkit/os/output_file.hpp"
#include "testkit/os/terminal.hpp"
#include "testkit/os/thread_name.hpp"
#include "testkit/os/thread_stack.hpp"

namespace testkit {

namespace {

using clock = std::chrono::steady_clock;

constexpr int failure_status = 101;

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

// "60 seconds", or "250 milliseconds" for what is not a whole number of seconds.
std::string describe(std::chrono::milliseconds span) {
    if (span.count() % 1000 == 0) {
        const auto seconds = span.count() / 1000;
        return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    }
    return std::to_string(span.count()) + " milliseconds";
}

// The clock of one running test, shared by the test's own thread and the harness's: when the test
// started, or when its last `untimed_wait` ended; nothing while it is in one. Read and written
// under the harness's mutex; `changed` tells the harness to look again.
struct test_clock {
    std::mutex& mutex;
    std::condition_variable& changed;
    std::optional<clock::time_point>& since;
};

// The clock of the test that runs on this thread; none on any other thread.
thread_local test_clock* current_test_clock = nullptr;

std::optional<std::string> reason_not_run(const test_descriptor& test) {
    if (test.ignored) {
        return std::string(test.ignore_reason.value_or(""));
    }
    if (test.compile_fail || test.no_run) {
        return std::string("check only");
    }
    return std::nullopt;
}

std::string_view kind_name(test_kind kind) {
    switch (kind) {
        case test_kind::unit:
            return "unit";
        case test_kind::integration:
            return "integration";
        case test_kind::documentation_example:
            return "documentation example";
        case test_kind::unclassified:
            break;
    }
    return "unclassified";
}

// The end of a run whose report (or listing, or usage) did not all get out: a discovery step
// that reads it must not take the silence for "no tests". One line on standard error, and the
// failure status even when that line cannot be written either.
int cannot_write_report(const harness_io& io, int code) {
    const std::string context = "cannot write the report";
    const std::string why =
        code != 0
            ? std::string(os_error(context, std::error_code(code, std::generic_category())).what())
            : context + ": the output stream failed";
    io.err << "error: " << why << '\n';
    io.err.flush();
    return failure_status;
}

// Runs each selected test on a thread of its own, at most `limit` at a time, and reports each
// outcome on the calling thread as it arrives. A test still running after
// `io.slow_test_note_after` gets a one-line note on `io.err`, once.
void run_selected(const std::vector<const test_descriptor*>& selected, unsigned limit,
                  bool keep_notes, const harness_io& io, reporter& report, run_record& record) {
    // Each outcome is printed as it comes, then kept in the run's record for the summary and the
    // JUnit report.
    const auto finish = [&](const test_descriptor& test, outcome result) {
        report.finished(test, result);
        record.add(test, std::move(result));
    };
    struct finished_test {
        std::size_t index;
        outcome result;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<finished_test> finished;
    std::vector<std::thread> threads(selected.size());
    // When each running test's time began, under `mutex`: see `test_clock`.
    std::vector<std::optional<clock::time_point>> since(selected.size());
    std::set<std::size_t> not_noted;  // Running tests without a note yet.

    const auto interrupted = [&io] {
        return io.interrupted != nullptr && io.interrupted->load() != 0;
    };
    std::size_t next = 0;
    std::size_t running = 0;
    while ((next < selected.size() && !interrupted()) || running > 0) {
        while (running < limit && next < selected.size() && !interrupted()) {
            const std::size_t index = next++;
            const test_descriptor& test = *selected[index];
            if (std::optional<std::string> reason = reason_not_run(test)) {
                finish(test, outcome{verdict::ignored, std::move(*reason)});
                continue;
            }
            try {
                {
                    const std::lock_guard lock(mutex);
                    since[index] = clock::now();
                }
                threads[index] = std::thread([&, index] {
                    const test_descriptor& own = *selected[index];
                    const auto wall_start = std::chrono::system_clock::now();
                    set_current_thread_name(own.name);
                    test_clock own_clock{mutex, changed, since[index]};
                    current_test_clock = &own_clock;
                    // What the test notes with `note_output` is kept for --show-output only.
                    byte_buffer notes;
                    std::optional<output_note_sink> sink;
                    if (keep_notes) {
                        sink.emplace(notes);
                    }
                    outcome result = judge(own, call_test(own));
                    sink.reset();
                    result.notes = std::move(notes);
                    result.started = wall_start;
                    current_test_clock = nullptr;
                    const std::lock_guard lock(mutex);
                    const clock::time_point now = clock::now();
                    result.seconds =
                        std::chrono::duration<double>(now - since[index].value_or(now)).count();
                    finished.push_back({index, std::move(result)});
                    changed.notify_one();
                });
                ++running;
                not_noted.insert(index);
            } catch (const std::system_error& e) {
                finish(test,
                       outcome{verdict::failed,
                               std::string("cannot start a thread for the test: ") + e.what()});
            }
        }
        if (running == 0) {
            continue;
        }
        std::unique_lock lock(mutex);
        while (finished.empty()) {
            if (not_noted.empty()) {
                changed.wait(lock);
                continue;
            }
            // A test's clock may stop and start again while the harness waits, so the earliest
            // note is worked out afresh after every wake-up; a test in an untimed wait has none.
            std::optional<std::size_t> earliest;
            for (const std::size_t index : not_noted) {
                if (since[index] && (!earliest || *since[index] < *since[*earliest])) {
                    earliest = index;
                }
            }
            if (!earliest) {
                changed.wait(lock);
                continue;
            }
            const clock::time_point due = *since[*earliest] + io.slow_test_note_after;
            if (clock::now() < due) {
                changed.wait_until(lock, due);
                continue;
            }
            io.err << "test " << selected[*earliest]->name << " has been running for over "
                   << describe(io.slow_test_note_after) << '\n';
            io.err.flush();
            not_noted.erase(*earliest);
        }
        finished_test done = std::move(finished.front());
        finished.pop_front();
        lock.unlock();
        threads[done.index].join();
        not_noted.erase(done.index);
        --running;
        if (interrupted()) {
            // Its hook was killed, or refused a start: what it reports now is not its own doing.
            done.result.verdict = verdict::failed;
            done.result.message =
                "interrupted by " + interrupt_watch::describe(io.interrupted->load());
        }
        finish(*selected[done.index], std::move(done.result));
    }
}

void list_tests(const std::vector<const test_descriptor*>& selected, list_format format,
                std::ostream& out) {
    if (format == list_format::pretty) {
        for (const test_descriptor* test : selected) {
            out << test->name << ": test\n";
        }
        out << '\n' << selected.size() << (selected.size() == 1 ? " test\n" : " tests\n");
        return;
    }
    nlohmann::ordered_json tests = nlohmann::ordered_json::array();
    for (const test_descriptor* test : selected) {
        nlohmann::ordered_json entry;
        entry["name"] = test->name;
        entry["kind"] = kind_name(test->kind);
        entry["ignored"] = test->ignored;
        entry["file"] = test->source_file;
        entry["line"] = test->start_line;
        entry["column"] = test->start_column;
        tests.push_back(std::move(entry));
    }
    nlohmann::ordered_json listing;
    listing["tests"] = std::move(tests);
    listing["count"] = selected.size();
    out << listing.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

// Exists while the harness runs, so that a build tool can tell a crash from a clean exit.
class premature_exit_marker {
  public:
    explicit premature_exit_marker(std::optional<std::filesystem::path> path)
        : path_(std::move(path)) {
        if (path_) {
            write_file(*path_, "");
        }
    }
    // The run ended early after all (it was interrupted): the marker stays to say so.
    void keep() noexcept { path_.reset(); }

    ~premature_exit_marker() {
        if (path_) {
            std::error_code ignored;
            std::filesystem::remove(*path_, ignored);
        }
    }
    premature_exit_marker(const premature_exit_marker&) = delete;
    premature_exit_marker& operator=(const premature_exit_marker&) = delete;

  private:
    std::optional<std::filesystem::path> path_;
};

// One line, as libtest does: the whole usage would bury what was wrong.
int invalid_command_line(const harness_io& io, std::string_view why) {
    io.err << "error: " << why << "; try --help\n";
    io.err.flush();
    return failure_status;
}

bool color_wanted(color_mode mode, const harness_environment& environment, const harness_io& io) {
    switch (mode) {
        case color_mode::always:
            return true;
        case color_mode::never:
            return false;
        case color_mode::automatic:
            break;
    }
    return io.out_is_terminal && !environment.dumb_terminal && !environment.no_color;
}

std::string suite_name(std::string_view program) {
    return std::filesystem::path(program).stem().string();
}

}  // namespace

namespace {

// Sets the clock of the test on this thread, if there is one, and has the harness look again.
void set_own_clock(std::optional<clock::time_point> since) {
    test_clock* const own = current_test_clock;
    if (own == nullptr) {
        return;
    }
    {
        const std::lock_guard lock(own->mutex);
        own->since = since;
    }
    own->changed.notify_one();
}

}  // namespace

untimed_wait::untimed_wait() {
    set_own_clock(std::nullopt);
}

untimed_wait::~untimed_wait() {
    set_own_clock(clock::now());
}

int run_tests(std::span<const test_descriptor> tests, std::span<const std::string> args,
              const harness_environment& environment, const harness_io& io) {
    const std::string_view program = args.empty() ? "tests" : std::string_view(args.front());
    try {
        premature_exit_marker marker(environment.premature_exit_file);

        harness_options options;
        std::optional<shard> this_shard;
        try {
            options = parse_harness_options(args.empty() ? args : args.subspan(1));
            // A listing names every selected test whatever the shard, as GoogleTest's
            // --gtest_list_tests does: a discovery step run with a shard in its environment
            // must not lose tests.
            if (!options.list) {
                this_shard = shard_of(environment);
            }
        } catch (const error& e) {
            return invalid_command_line(io, e.what());
        }
        if (options.help) {
            report_stream usage(io.out);
            usage.begin() << harness_usage(program, io.located_targets);
            usage.end();
            return usage.failure() ? cannot_write_report(io, *usage.failure()) : 0;
        }
        // TESTBRIDGE_TEST_ONLY is the default filter, as GoogleTest takes it: it applies only
        // when the command line names none, and an empty value names none.
        if (environment.test_only && !environment.test_only->empty() && options.filters.empty()) {
            options.filters.push_back(*environment.test_only);
        }
        // The exit status stays 0 when nothing is selected; a selection that matches nothing
        // is said on standard error, where it cannot change a report that tools read.
        for (const std::string& warning : unmatched_selection_warnings(options, tests)) {
            io.err << warning << '\n';
        }
        io.err.flush();
        if (environment.shard_status_file && !options.list) {
            write_file(*environment.shard_status_file, "");
        }

        std::vector<const test_descriptor*> selected;
        std::size_t position = 0;
        for (const test_descriptor& test : tests) {
            if (is_selected(options, test.name)) {
                const bool in_shard =
                    !this_shard || position % this_shard->total == this_shard->index;
                ++position;
                if (in_shard) {
                    selected.push_back(&test);
                }
            }
        }
        if (options.list) {
            report_stream listing(io.out);
            list_tests(selected, options.format, listing.begin());
            listing.end();
            return listing.failure() ? cannot_write_report(io, *listing.failure()) : 0;
        }

        const unsigned limit =
            options.test_threads.value_or(std::max(1U, std::thread::hardware_concurrency()));
        // The reports are opened before any test runs, so that a path that cannot be written
        // fails the run at once rather than after a green summary.
        std::vector<output_file> reports;
        for (const std::optional<std::filesystem::path>& path :
             {options.junit, environment.xml_output_file}) {
            if (path) {
                reports.push_back(junit::open_report(*path, suite_name(program)));
            }
        }

        const auto wall_start = std::chrono::system_clock::now();
        const auto started = clock::now();
        reporter report(io.out, options.quiet, options.show_output,
                        palette_for(color_wanted(options.color, environment, io)));
        report.start(selected.size());
        run_record record;
        run_selected(selected, limit, options.show_output, io, report, record);
        const double seconds = std::chrono::duration<double>(clock::now() - started).count();
        bool all_passed = report.summary(record, tests.size() - selected.size(), seconds);

        for (output_file& file : reports) {
            junit::write_report(file, junit::run_facts{suite_name(program), seconds, wall_start},
                                junit::cases_of(record, selected));
        }
        if (const std::optional<int> failure = report.write_failure()) {
            return cannot_write_report(io, *failure);
        }
        if (io.interrupted != nullptr && io.interrupted->load() != 0) {
            marker.keep();
            io.err << "error: the run was interrupted by "
                   << interrupt_watch::describe(io.interrupted->load()) << "; "
                   << selected.size() - record.size() << " of " << selected.size()
                   << " selected tests did not run\n";
            io.err.flush();
            return failure_status;
        }
        return all_passed ? 0 : failure_status;
    } catch (const error& e) {
        io.err << "error: " << e.what() << '\n';
        io.err.flush();
        return failure_status;
    }
}

int run_tests(std::span<const test_descriptor> tests, std::span<const std::string> args,
              std::ostream& out, std::ostream& err) {
    return run_tests(tests, args, harness_environment::from_process(), harness_io{out, err});
}

int test_main_static(std::span<const test_descriptor> tests, int argc, char** argv,
                     std::span<const std::string_view> located_targets) {
    // Nothing escapes to the run time's `std::terminate`: whatever the harness could not handle
    // itself (memory running out while the report is made, say) ends the run as a failure, with
    // one line that says why.
    try {
        std::vector<std::string> args(argv, argv + argc);
        use_binary_standard_streams();
        // Before the first thread: a small stack limit (`ulimit -s 64`) must not shrink the
        // stacks of the tests, their readers and the interrupt watch.
        use_thread_stack_size(thread_stack_size);
        // Ctrl-C, a cancelled job or a closed terminal: the watch kills the hooks at once, the
        // tests end and clean up (their homes go), the report says which were interrupted, and
        // then the process ends by the same signal, as the shell expects of an interrupted
        // program.
        std::atomic<int> interrupted{0};
        int status = 0;
        {
            const interrupt_watch watch([&interrupted](int signal) { interrupted = signal; });
            const harness_io io{.out = std::cout,
                                .err = std::cerr,
                                .out_is_terminal = stdout_is_terminal(),
                                .interrupted = &interrupted,
                                .located_targets = located_targets};
            status = run_tests(tests, args, harness_environment::from_process(), io);
        }
        if (const int signal = interrupted.load(); signal != 0) {
            std::cout.flush();
            std::fflush(stdout);
            std::fflush(stderr);
            interrupt_watch::end_by(signal);
        }
        return status;
    } catch (const std::bad_alloc&) {
        std::fputs("error: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
    } catch (...) {
        std::fputs("error: the harness ended with an exception of unknown type\n", stderr);
    }
    return failure_status;
}

}  // namespace testkit
