#include "testkit/harness/harness.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "testkit/harness/console_report.hpp"
#include "testkit/harness/json_report.hpp"
#include "testkit/harness/junit.hpp"
#include "testkit/harness/locate.hpp"
#include "testkit/harness/numbers.hpp"
#include "testkit/harness/options.hpp"
#include "testkit/harness/outcome.hpp"
#include "testkit/harness/replay_site.hpp"
#include "testkit/harness/report_stream.hpp"
#include "testkit/harness/rounds.hpp"
#include "testkit/harness/runner.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/fs.hpp"
#include "testkit/os/interrupt.hpp"
#include "testkit/os/isolation.hpp"
#include "testkit/os/output_file.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/scoped_setting.hpp"
#include "testkit/os/system.hpp"

namespace testkit {

namespace {

using clock = std::chrono::steady_clock;

constexpr int failure_status = 101;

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

void list_tests(std::span<const test_descriptor* const> selected, list_format format,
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

// Writes all of a usage or a listing with `write`, and gives the run's status: 0, or the failure
// status when it did not all get out.
template <typename Write>
int write_all(const harness_io& io, Write write) {
    report_stream stream(io.out);
    write(stream.begin());
    stream.end();
    return stream.failure() ? cannot_write_report(io, *stream.failure()) : 0;
}

// The tests that the options select and that fall into this shard, in table order. Shards
// deal out the selected tests by their position among them, so that a filter and a shard
// together still split the work evenly.
std::vector<const test_descriptor*> select_tests(std::span<const test_descriptor> tests,
                                                 const harness_options& options,
                                                 const std::optional<shard>& this_shard) {
    std::vector<const test_descriptor*> selected;
    std::size_t position = 0;
    for (const test_descriptor& test : tests) {
        if (is_selected(options, test.name)) {
            const bool in_shard = !this_shard || position % this_shard->total == this_shard->index;
            ++position;
            if (in_shard) {
                selected.push_back(&test);
            }
        }
    }
    return selected;
}

// The JUnit reports that the command line and the build tool ask for. They are opened before
// any test runs, so that a path that cannot be written fails the run at once rather than after
// a green summary.
std::vector<output_file> open_reports(const harness_options& options,
                                      const harness_environment& environment,
                                      std::string_view suite) {
    std::vector<output_file> reports;
    for (const std::optional<std::filesystem::path>& path :
         {options.junit, environment.xml_output_file}) {
        if (path) {
            reports.push_back(junit::open_report(*path, suite));
        }
    }
    return reports;
}

// Children isolated for as long as it lives, when the command line or the environment asks for
// it and the system allows it; otherwise why not, naming what asked. Nothing runs unisolated
// that was asked to run isolated: the run stops before its first test.
struct hermetic_children {
    hermetic_children(bool by_option, bool by_variable) {
        if (!by_option && !by_variable) {
            return;
        }
        const std::string asked_by =
            by_option ? "--hermetic"
                      : "--hermetic (" + std::string(protocol_variable::hermetic) + ")";
        if (const std::optional<std::string> refused = isolation_refused()) {
            refusal = asked_by + ": " + *refused;
            return;
        }
        isolate_children(true);
        active = true;
    }
    ~hermetic_children() {
        if (active) {
            isolate_children(false);
        }
    }
    hermetic_children(const hermetic_children&) = delete;
    hermetic_children& operator=(const hermetic_children&) = delete;

    std::optional<std::string> refusal;
    bool active = false;
};

// Runs the selection's rounds: once, or as --repeat asks, each in the order that --shuffle gives
// (its seed said first, on standard error, where it changes no report). Gives the record that the
// reports read: each test's first failure, whole, or else its latest outcome.
run_record run_rounds(std::span<const test_descriptor* const> selected,
                      const harness_options& options, const test_runner_settings& settings,
                      run_report& report, const harness_io& io) {
    std::optional<std::uint64_t> seed;
    if (options.shuffle) {
        seed = options.shuffle_seed ? *options.shuffle_seed : draw_seed();
        io.err << "shuffle seed: " << *seed << " (--shuffle-seed " << *seed
               << " runs the same order again)\n";
        io.err.flush();
    }
    round_tally tally(options.repeat, options.until_fail);
    do {
        // Each round its own order, all of them from the one seed.
        const std::vector<const test_descriptor*> order =
            seed ? shuffled(selected, *seed + tally.rounds())
                 : std::vector<const test_descriptor*>(selected.begin(), selected.end());
        report.start(order.size());
        run_record round;
        test_runner(order, settings, report, round).run();
        tally.add_round(std::move(round));
        if (io.interrupted != nullptr && io.interrupted->load() != 0) {
            break;
        }
    } while (tally.another_round_due());
    if (options.repeat > 1) {
        report.repeats(tally);
    }
    return std::move(tally).take_merged();
}

// Runs the selected tests, prints the summary and writes the JUnit reports; gives the exit
// status. An interrupted run keeps the premature-exit marker and fails, whatever its tests did.
int run_and_report(std::span<const test_descriptor* const> selected, std::size_t filtered_out,
                   const harness_options& options, const harness_environment& environment,
                   const harness_io& io, std::string_view suite, premature_exit_marker& marker) {
    if (io.before_running) {
        io.before_running();
    }
    std::vector<output_file> reports = open_reports(options, environment, suite);
    // Which build of each executable the tests run, once, before they run it: an override left
    // in a build cache or an environment is then never a surprise. A run of no test needs none.
    if (!selected.empty()) {
        // What a hermetic run's hooks cannot do comes first: a failure under it may be the
        // isolation's doing.
        if (children_isolated()) {
            io.err << "hermetic: each hook runs in a user, a mount and a network namespace of its "
                      "own, where it can write only to its home and its own TMPDIR and has no "
                      "network; also in force: "
                   << isolation_layers() << '\n';
        }
        for (const std::string_view target : io.located_targets) {
            io.err << describe_target_under_test(target) << '\n';
        }
        io.err.flush();
    }

    // Under Bazel a failing test's home is kept where it outlives the sandbox, and its replay
    // names it there.
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    const replay_site_scope site_scope(replay_site(
        ec ? std::nullopt : std::optional(std::move(cwd)), environment.undeclared_outputs_dir));
    const bool keep_failed_homes =
        options.keep_failed_homes || replay_site::current().homes_parent().has_value();

    const auto wall_start = std::chrono::system_clock::now();
    const auto started = clock::now();
    std::unique_ptr<run_report> report;
    if (options.format == list_format::json) {
        report = std::make_unique<json_reporter>(io.out, options.show_output, children_isolated());
    } else {
        report = std::make_unique<console_reporter>(
            io.out, io.err, options.quiet, options.show_output,
            palette_for(color_wanted(options.color, environment, io)), options.report_time);
    }
    const run_record record = run_rounds(selected, options,
                                         {.most_at_once = options.test_threads.value_or(
                                              std::max(1U, std::thread::hardware_concurrency())),
                                          .keep_notes = options.show_output,
                                          .keep_failed_homes = keep_failed_homes,
                                          .slow_test_note_after = io.slow_test_note_after,
                                          .interrupted = io.interrupted},
                                         *report, io);
    const double seconds = std::chrono::duration<double>(clock::now() - started).count();
    const bool all_passed = report->summary(record, filtered_out, seconds);

    for (output_file& file : reports) {
        junit::write_report(
            file, junit::run_facts{std::string(suite), seconds, wall_start, children_isolated()},
            junit::cases_of(record, selected));
    }
    if (const std::optional<int> failure = report->write_failure()) {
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
}

}  // namespace

int run_tests(std::span<const test_descriptor> tests, std::span<const std::string> args,
              const harness_environment& environment, const harness_io& io) {
    const std::string_view program = args.empty() ? "tests" : std::string_view(args.front());
    try {
        premature_exit_marker marker(environment.premature_exit_file);

        harness_options options;
        std::optional<shard> this_shard;
        try {
            options =
                parse_harness_options(args.empty() ? args : args.subspan(1), environment.options);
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
            return write_all(
                io, [&](std::ostream& out) { out << harness_usage(program, io.located_targets); });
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

        const std::vector<const test_descriptor*> selected =
            select_tests(tests, options, this_shard);
        if (options.list) {
            return write_all(io,
                             [&](std::ostream& out) { list_tests(selected, options.format, out); });
        }
        const bool hermetic_by_variable =
            std::ranges::find(options.from_variables, protocol_variable::hermetic) !=
            options.from_variables.end();
        const hermetic_children hermetic(options.hermetic && !hermetic_by_variable,
                                         hermetic_by_variable);
        if (hermetic.refusal) {
            io.err << "error: " << *hermetic.refusal << '\n';
            io.err.flush();
            return failure_status;
        }
        // For this run only: a harness run inside another process (the project's own tests)
        // gives the process's settings back.
        using limit_setting = scoped_setting<std::chrono::milliseconds>;
        std::optional<limit_setting> held_output;
        if (options.held_output_limit) {
            held_output.emplace(static_cast<limit_setting::getter>(held_output_limit),
                                static_cast<limit_setting::setter>(held_output_limit),
                                *options.held_output_limit);
        }
        const scoped_setting<bool> control_groups(use_control_groups, use_control_groups,
                                                  !environment.without_control_groups);
        return run_and_report(selected, tests.size() - selected.size(), options, environment, io,
                              suite_name(program), marker);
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
            // Started only when tests run: a listing or the usage needs no watch, nor its thread.
            std::optional<interrupt_watch> watch;
            const harness_io io{
                .out = std::cout,
                .err = std::cerr,
                .out_is_terminal = stdout_is_terminal(),
                .interrupted = &interrupted,
                .located_targets = located_targets,
                .before_running = [&watch, &interrupted] {
                    watch.emplace([&interrupted](int signal) { interrupted = signal; });
                }};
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
