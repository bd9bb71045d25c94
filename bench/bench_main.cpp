// Benchmarks: what the test tool costs beside the hook it runs. Each comparison is measured side
// by side in one run and printed as a ratio; absolute times on a shared machine are noise.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/floor_posix.hpp"
#include "testkit/harness/junit.hpp"
#include "testkit/harness/locate.hpp"
#include "testkit/os/env.hpp"
#include "testkit/os/output_file.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/utf8.hpp"
#include "tests/auto_pick/constants.hpp"
#include "tests/auto_pick/envelope.hpp"
#include "tests/auto_pick/live_registry.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string executable(const char* target) {
    return testkit::built_executable_candidate(target).string();
}

// --- Goals ------------------------------------------------------------------------------------

// How a figure is shown: its unit and the digits after the point.
struct measure {
    const char* unit;
    int decimals;
};
constexpr measure as_ratio{"", 3};
constexpr measure as_rate{" GB/s", 2};
constexpr measure as_mib{" MiB", 0};

// A bound that a figure must stay at or below, or at or above.
struct goal {
    bool at_most;
    double bound;

    bool met_by(double figure) const { return at_most ? figure <= bound : figure >= bound; }
};
constexpr goal at_most(double bound) {
    return {true, bound};
}
constexpr goal at_least(double bound) {
    return {false, bound};
}

std::string shown(double value, measure m) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f%s", m.decimals, value, m.unit);
    return text;
}

std::string shown(goal g, measure m) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %g%s", g.at_most ? "<=" : ">=", g.bound, m.unit);
    return text;
}

// Where bench.sh gathers the verdicts of all the processes it starts, so that it can list them
// once at the end; unset, this process lists its own when it ends.
const char* const goals_file_variable = "BENCH_GOALS_FILE";

// The verdicts of this process, one line each: "met" or "MISSED", a tab, then what was measured.
std::vector<std::string>& verdicts() {
    static std::vector<std::string> lines;
    return lines;
}

// Prints one figure: its label, the figure, its goal and whether the figure met it, then
// `detail`. A figure without a goal says why it is shown instead. Every figure with a goal goes
// through here, so the verdict and the summary's line are made in one place.
void report(std::string_view label, double figure, measure m, std::optional<goal> g,
            std::string_view detail = {}) {
    std::string verdict;
    if (g) {
        verdict = "goal " + shown(*g, m) + ": " + (g->met_by(figure) ? "met" : "MISSED");
        const std::string line = std::string(g->met_by(figure) ? "met" : "MISSED") + "\t" +
                                 std::string(label) + ": " + shown(figure, m) + " (goal " +
                                 shown(*g, m) + ")";
        if (const char* file = std::getenv(goals_file_variable)) {
            std::ofstream(file, std::ios::app) << line << '\n';
        } else {
            verdicts().push_back(line);
        }
    } else {
        verdict = "no goal";
    }
    std::printf("%-70s %10s  %-23s %.*s\n", std::string(label).c_str(), shown(figure, m).c_str(),
                verdict.c_str(), static_cast<int>(detail.size()), detail.data());
    std::fflush(stdout);
}

// Lists the verdicts, those missed first: how many goals were met and missed, and which.
void print_goal_summary(const std::vector<std::string>& lines) {
    std::size_t missed = 0;
    for (const std::string& line : lines) {
        missed += line.starts_with("MISSED\t") ? 1 : 0;
    }
    std::printf("\ngoals: %zu met, %zu missed\n", lines.size() - missed, missed);
    for (const bool listing_missed : {true, false}) {
        for (const std::string& line : lines) {
            if (line.starts_with("MISSED\t") == listing_missed) {
                const std::size_t tab = line.find('\t');
                std::printf("  %-7s %s\n", line.substr(0, tab).c_str(),
                            line.substr(tab + 1).c_str());
            }
        }
    }
}

// The summary of the verdicts that bench.sh gathered in `path`.
int goal_summary(const char* path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    print_goal_summary(lines);
    return 0;
}

// --- 1. Suite overhead ------------------------------------------------------------------------

void suite_through_auto_pick_integration(benchmark::State& state) {
    const std::vector<std::string> argv = {executable("auto_pick_integration")};
    const std::vector<std::string> env = bench::environment_with({}, {});
    for (auto _ : state) {
        const bench::floor_result result = bench::floor_run(argv, env, "", false);
        if (result.status != 0) {
            state.SkipWithError("auto_pick_integration failed");
        }
    }
}

// The same four hook runs, done by the leanest code, as a whole process of its own
// (bench/suite_floor_main.cpp), started as auto_pick_integration is: both sides pay for a start.
void suite_floor(benchmark::State& state) {
    const std::vector<std::string> argv = {executable("suite_floor")};
    const std::vector<std::string> env = bench::environment_with({}, {});
    for (auto _ : state) {
        const bench::floor_result result = bench::floor_run(argv, env, "", false);
        if (result.status != 0) {
            state.SkipWithError("suite_floor failed");
        }
    }
}

// --- 2. Capture throughput --------------------------------------------------------------------

constexpr int bulk_mib = 256;

void capture_ours(benchmark::State& state) {
    testkit::command cmd(executable("hook_fixture"));
    cmd.set_env("HOOK_FIXTURE", "bulk=" + std::to_string(bulk_mib));
    for (auto _ : state) {
        const testkit::captured_output output = cmd.run();
        benchmark::DoNotOptimize(output.out.data());
    }
    state.SetBytesProcessed(state.iterations() * 2LL * bulk_mib * (1LL << 20));
}

void capture_floor(benchmark::State& state) {
    const std::vector<std::string> argv = {executable("hook_fixture")};
    const std::vector<std::string> env =
        bench::environment_with({{"HOOK_FIXTURE", "bulk=" + std::to_string(bulk_mib)}}, {});
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::floor_run(argv, env, "", false).out_bytes);
    }
    state.SetBytesProcessed(state.iterations() * 2LL * bulk_mib * (1LL << 20));
}

// The floor that keeps both streams whole, as we do, but in buffers grown by `mremap`.
void capture_keep_floor(benchmark::State& state) {
    const std::vector<std::string> argv = {executable("hook_fixture")};
    const std::vector<std::string> env =
        bench::environment_with({{"HOOK_FIXTURE", "bulk=" + std::to_string(bulk_mib)}}, {});
    for (auto _ : state) {
        const bench::kept_output kept = bench::floor_run_keep(argv, env, "");
        benchmark::DoNotOptimize(kept.out.data());
    }
    state.SetBytesProcessed(state.iterations() * 2LL * bulk_mib * (1LL << 20));
}

// --- 3. Decoding and inspection ---------------------------------------------------------------

// `size` bytes of text of the given kind, after `prefix`, in one buffer of the exact size.
std::string make_text(const char* kind, std::size_t size, std::string_view prefix = {}) {
    std::mt19937 random(42);
    std::string text;
    text.reserve(prefix.size() + size + 8);
    text += prefix;
    size += prefix.size();
    const std::string_view mixed[] = {
        "a", "b", " ", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "z"};
    while (text.size() < size) {
        if (std::string_view(kind) == "prose" && random() % 10 != 0) {
            // Mostly ASCII, as text in a Latin script is: one character in ten is not.
            text += static_cast<char>('a' + random() % 26);
        } else if (std::string_view(kind) == "ascii") {
            text += static_cast<char>('a' + random() % 26);
            if (text.size() % 80 == 0) {
                text += '\n';
            }
        } else {
            text += mixed[random() % 8];
            if (std::string_view(kind) == "invalid" && random() % 100 == 0) {
                text += '\xFF';
            }
        }
    }
    return text;
}

void decode(benchmark::State& state, const char* kind) {
    const std::string input = make_text(kind, 64 << 20);
    for (auto _ : state) {
        // As the runner decodes: a captured buffer, moved in.
        state.PauseTiming();
        testkit::byte_buffer bytes(input);
        state.ResumeTiming();
        benchmark::DoNotOptimize(testkit::decode_utf8_lossy(std::move(bytes)).size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(input.size()));
}

// The floor of decoding input that holds invalid bytes: the output is a new buffer, so at least
// the input copied into fresh memory of the same kind (its pages faulted in, as the decoder's
// are).
void decode_copy_floor(benchmark::State& state) {
    const std::string input = make_text("invalid", 64 << 20);
    for (auto _ : state) {
        testkit::byte_buffer copy;
        copy.reserve(input.size() + input.size() / 8);
        copy.append(input);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(input.size()));
}

void substring_over_stream(benchmark::State& state) {
    const std::string text = make_text("ascii", 256 << 20);
    for (auto _ : state) {
        benchmark::DoNotOptimize(auto_pick::contains(text, auto_pick::AUTO_PICK_TAG));
        benchmark::DoNotOptimize(auto_pick::contains(text, auto_pick::AUTO_PICK_WORD));
    }
    state.SetBytesProcessed(state.iterations() * 2LL * static_cast<long long>(text.size()));
}

// What `find_envelope_line` does on a stream without an envelope: split every line and test it.
void envelope_search_over_stream(benchmark::State& state) {
    const std::string text = make_text("ascii", 256 << 20);
    for (auto _ : state) {
        auto_pick::line_splitter lines(text);
        std::size_t found = 0;
        while (const std::optional<std::string_view> line = lines.next()) {
            found += auto_pick::contains(*line, auto_pick::HOOK_SPECIFIC_OUTPUT_MARK) &&
                     auto_pick::contains(*line, auto_pick::AUTO_PICK_TAG_NAME);
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(text.size()));
}

// --- JUnit report ------------------------------------------------------------------------------

// A failure whose message holds 256 MiB: a first line, then text that is mostly ASCII with one
// character in ten not, as a hook's output may be.
std::string junit_message() {
    return make_text("prose", std::size_t{256} << 20,
                     "tolv plugin-session-start exited non-zero: status=exit code 3\nstderr=");
}

std::vector<testkit::junit::test_case> junit_cases(const std::string& message) {
    return {{"emits_auto_pick_on_clean_startup", "tests/auto_pick_integration.cpp", 60,
             testkit::verdict::failed, message, 1.0}};
}

void junit_report(benchmark::State& state) {
    const std::string message = junit_message();
    const fs::path path =
        fs::temp_directory_path() / ("auto_pick_bench_" + std::to_string(::getpid()) + ".xml");
    for (auto _ : state) {
        testkit::output_file file(path);
        testkit::junit::write_report(file, {"auto_pick_integration", 1.0}, junit_cases(message));
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(message.size()));
}

// The floor of the report: the message's bytes written to a file as they stand, in one write.
void junit_write_floor(benchmark::State& state) {
    const std::string message = junit_message();
    const fs::path path =
        fs::temp_directory_path() / ("auto_pick_bench_" + std::to_string(::getpid()) + ".raw");
    for (auto _ : state) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        const bool written = file != nullptr &&
                             std::fwrite(message.data(), 1, message.size(), file) == message.size();
        if (file == nullptr || std::fclose(file) != 0 || !written) {
            state.SkipWithError("cannot write the floor's file");
        }
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(message.size()));
}

// Keeps each benchmark's time so that the pairs can be printed as ratios at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                // The name without the "/min_time:..." or "/iterations:..." that settings add.
                std::string name = run.benchmark_name();
                for (const char* setting : {"/min_time:", "/iterations:"}) {
                    name = name.substr(0, name.find(setting));
                }
                times_[name] = run.GetAdjustedRealTime();
                rates_[name] = run.counters.count("bytes_per_second")
                                   ? double(run.counters.at("bytes_per_second"))
                                   : 0.0;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        const auto ratio = [&](const char* label, const std::string& a, const std::string& b,
                               std::optional<goal> g, const char* detail) {
            if (times_.count(a) && times_.count(b)) {
                report(label, times_.at(a) / times_.at(b), as_ratio, g, detail);
            }
        };
        std::printf("\nratios\n");
        ratio("suite: auto_pick_integration / floor", "suite_through_auto_pick_integration",
              "suite_floor", at_most(1.2), "");
        ratio("capture: discard floor time / our time", "capture_floor", "capture_ours",
              at_least(0.8), "(our throughput over the floor's)");
        ratio("capture: keep floor time / our time", "capture_keep_floor", "capture_ours",
              at_least(0.85), "");
        ratio("JUnit report of 256 MiB / writing its bytes", "junit_report", "junit_write_floor",
              std::nullopt, "(the floor's cost is the kernel's)");
        struct rate {
            const char* name;
            std::optional<goal> g;
            const char* detail;
        };
        const rate rates[] = {
            {"decode/ascii", at_least(2), ""},
            {"decode/mixed", at_least(2), ""},
            {"decode/prose", at_least(2), ""},
            {"decode/invalid_1pct", at_least(1), ""},
            {"decode_copy_floor", std::nullopt, "(copying into fresh memory)"},
            {"substring_over_stream", at_least(2), ""},
            {"envelope_search_over_stream", at_least(2), ""},
            {"junit_report", at_least(1), "(of message)"},
            {"junit_write_floor", std::nullopt, "(the file system's speed)"},
        };
        for (const rate& r : rates) {
            if (rates_.count(r.name)) {
                report(r.name, rates_.at(r.name) / 1e9, as_rate, r.g, r.detail);
            }
        }
    }

  private:
    std::map<std::string, double> times_;
    std::map<std::string, double> rates_;
};

// The hook's script that writes `bulk_mib` MiB to each stream, and one byte more to each when
// `plus_one` is set (one past a power of two, where a buffer that doubles is at its worst).
std::string bulk_script(bool plus_one) {
    return "bulk=" + std::to_string(bulk_mib) + (plus_one ? ";out=x;err=x" : "");
}

// The goal on the peak memory of a run that keeps `captured_mib` of output.
goal capture_memory_goal(double captured_mib) {
    return at_most(captured_mib * 1.1 + 32);
}

// Runs our capture once and reports the peak resident memory against what was captured.
void peak_memory(bool plus_one) {
    testkit::command cmd(executable("hook_fixture"));
    cmd.set_env("HOOK_FIXTURE", bulk_script(plus_one));
    const testkit::captured_output output = cmd.run();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double captured = double(output.out.size() + output.err.size()) / (1 << 20);
    const double peak = double(usage.ru_maxrss) / 1024;
    report(std::string("capture peak memory, 2 x ") + std::to_string(bulk_mib) + " MiB" +
               (plus_one ? " + 1" : ""),
           peak, as_mib, capture_memory_goal(captured),
           "(goal: 1.1 x captured + 32 MiB; " + shown(captured, as_mib) + " captured)");
}

// Writes the JUnit report of a 256 MiB failure once and reports the peak resident memory
// against the message's size.
void junit_peak_memory() {
    const std::string message = junit_message();
    const fs::path path =
        fs::temp_directory_path() / ("auto_pick_bench_" + std::to_string(::getpid()) + ".xml");
    testkit::output_file file(path);
    testkit::junit::write_report(file, {"auto_pick_integration", 1.0}, junit_cases(message));
    fs::remove(path);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double size = double(message.size()) / (1 << 20);
    const double peak = double(usage.ru_maxrss) / 1024;
    report("JUnit report peak memory, 256 MiB message", peak, as_mib, at_most(size + 32),
           "(goal: message + 32 MiB)");
}

double seconds_of(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A time in the unit that suits it: seconds for heavy runs, milliseconds for start-ups.
std::string duration(double seconds) {
    char text[32];
    if (seconds >= 0.1) {
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    } else {
        std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    }
    return text;
}

// Runs `ours` and `floor` once each untimed, so that neither pays for a cold page cache, then in
// turns, `pairs` times, the first of each pair alternating, and reports the median of the ratios
// our time / the floor's time (or the inverse), and both median times.
void paired(const std::string& label, int pairs, const std::function<void()>& ours,
            const std::function<void()>& floor, bool floor_over_ours, std::optional<goal> g,
            std::string_view note = {}) {
    ours();
    floor();
    std::vector<double> ratios, our_times, floor_times;
    for (int i = 0; i < pairs; ++i) {
        double a = 0, b = 0;
        if (i % 2 == 0) {
            a = seconds_of(ours);
            b = seconds_of(floor);
        } else {
            b = seconds_of(floor);
            a = seconds_of(ours);
        }
        our_times.push_back(a);
        floor_times.push_back(b);
        ratios.push_back(floor_over_ours ? b / a : a / b);
    }
    std::string detail =
        "(ours " + duration(median(our_times)) + ", floor " + duration(median(floor_times));
    if (!note.empty()) {
        detail += "; " + std::string(note);
    }
    report(label, median(ratios), as_ratio, g, detail + ")");
}

// Says on standard error when a run did not end as the comparison expects, since its time would
// then be of something else.
void expect(bool as_expected, const char* what) {
    if (!as_expected) {
        std::fprintf(stderr, "auto_pick_bench: %s\n", what);
    }
}

bool exited_with(const bench::floor_result& result, int code) {
    return WIFEXITED(result.status) && WEXITSTATUS(result.status) == code;
}

// How much output the hook of `failures_peak_memory` shows in each test's failure.
constexpr std::size_t failure_mib = 200;

// Runs the four tests once, each failing with a message that shows the hook's whole standard
// output of `failure_mib` MiB (the tag, which fails all four, and then that much), and reports
// the run's peak memory against one capture of it: the run may hold no earlier test's message
// while a later one captures. The report goes through a pipe that this benchmark drains.
void failures_peak_memory() {
    const std::string hook = executable("hook_fixture");
    const std::vector<std::string> env = bench::environment_with(
        {{"HOOK_FIXTURE", "out=<qor-live-auto-pick>\\n;bulk-out=" + std::to_string(failure_mib)},
         {"TARGET_FILE_tolv", hook}},
        {});
    const bench::floor_result result =
        bench::floor_run({executable("auto_pick_integration")}, env, "", false);
    expect(exited_with(result, 101), "the run with four failures did not fail as expected");
    expect(result.out_bytes > 4 * (failure_mib << 20), "the report lacks a failure's message");
    report("peak memory of four tests failing with " + std::to_string(failure_mib) + " MiB each",
           double(result.child_max_rss_kib) / 1024, as_mib,
           capture_memory_goal(double(failure_mib)),
           "(goal: one capture, 1.1 x " + std::to_string(failure_mib) + " MiB + 32 MiB)");
}

// The failing run against the floor that keeps both streams and against the reporting floor, and
// the capture alone against the keep floor, in paired runs; and the failing run's own peak memory.
void paired_runs(int pairs) {
    const std::string hook = executable("hook_fixture");
    // Not in the build's list of located executables, which the tests own; found beside this
    // benchmark instead, where the build puts it.
    const std::string reporting_floor = executable("reporting_floor");
    const std::string payload(auto_pick::STARTUP_PAYLOAD);
    const std::vector<std::string> integration = {executable("auto_pick_integration"), "--exact",
                                                  "emits_auto_pick_on_clean_startup"};
    const std::vector<std::string> reporting = {reporting_floor, payload, hook,
                                                "plugin-session-start"};
    std::printf("paired runs, median of %d (each ratio from one pair)\n", pairs);
    for (const bool plus_one : {false, true}) {
        const std::string size = std::to_string(bulk_mib) + " MiB" + (plus_one ? " + 1" : "");
        const std::size_t stream_bytes = (std::size_t{bulk_mib} << 20) + (plus_one ? 1 : 0);
        const std::string failing_script = bulk_script(plus_one) + ";exit=3";
        const std::vector<std::string> failing_env = bench::environment_with(
            {{"HOOK_FIXTURE", failing_script}, {"TARGET_FILE_tolv", hook}}, {});
        const std::vector<std::string> hook_env =
            bench::environment_with({{"HOOK_FIXTURE", failing_script}}, {});
        long peak_kib = 0;
        const auto failing_run = [&] {
            const bench::floor_result result =
                bench::floor_run(integration, failing_env, "", false);
            expect(exited_with(result, 101), "the failing run did not fail as expected");
            expect(result.out_bytes > stream_bytes, "the failing run's report lacks stderr");
            peak_kib = std::max(peak_kib, result.child_max_rss_kib);
        };
        const auto keep_floor = [&] { bench::floor_run_keep({hook}, hook_env, payload); };
        paired("failing run / keep floor, 2 x " + size, pairs, failing_run, keep_floor, false,
               at_most(1.25));
        report("failing run's peak memory, 2 x " + size, double(peak_kib) / 1024, as_mib,
               capture_memory_goal(2.0 * double(stream_bytes) / (1 << 20)),
               "(goal: 1.1 x captured + 32 MiB)");

        // The report, which shows all of standard error, going through a pipe that this
        // benchmark drains, for the failing run and for the reporting floor alike.
        paired(
            "failing run / reporting floor, report through a pipe, 2 x " + size, pairs, failing_run,
            [&] {
                const bench::floor_result result = bench::floor_run(reporting, hook_env, "", false);
                expect(exited_with(result, 1), "the reporting floor did not fail");
                expect(result.out_bytes > stream_bytes, "the reporting floor's report is short");
            },
            false, at_most(1.25));
        // The same with the report going to /dev/null, opened by the spawn for both.
        const auto failing_run_to_null = [&] {
            expect(exited_with(bench::floor_run_out_to_null(integration, failing_env, ""), 101),
                   "the failing run did not fail as expected");
        };
        paired(
            "failing run / reporting floor, report to /dev/null, 2 x " + size, pairs,
            failing_run_to_null,
            [&] {
                expect(exited_with(bench::floor_run_out_to_null(reporting, hook_env, ""), 1),
                       "the reporting floor did not fail");
            },
            false, at_most(1.25));
        // Against the keep floor, which reports nothing: what is left of the first difference
        // when the report costs next to nothing to write.
        paired("failing run (report to /dev/null) / keep floor, 2 x " + size, pairs,
               failing_run_to_null, keep_floor, false, std::nullopt, "shows the report's part");

        const std::string capture_script = bulk_script(plus_one);
        const std::vector<std::string> capture_env =
            bench::environment_with({{"HOOK_FIXTURE", capture_script}}, {});
        paired(
            "capture: keep floor time / our time, 2 x " + size, pairs,
            [&] {
                testkit::command cmd(hook);
                cmd.set_env("HOOK_FIXTURE", capture_script);
                benchmark::DoNotOptimize(cmd.run().out.data());
            },
            [&] { bench::floor_run_keep({hook}, capture_env, ""); }, true, at_least(0.85));
    }
}

// Start-up against a C++ `main` that returns at once, in paired runs of one start each: the
// listing of the tests, tolv's version, and tolv answering a start-up event, the empty program
// given the same event on its standard input in the same way.
void startup_runs(int pairs) {
    const std::string empty = executable("empty_main");
    const std::string tolv = executable("tolv");
    const std::vector<std::string> env = bench::environment_with({}, {});
    const auto empty_run = [&] {
        expect(bench::floor_run({empty}, env, "", false).status == 0, "empty_main failed");
    };
    std::printf("start-up, paired runs, median of %d (each ratio from one pair)\n", pairs);
    paired(
        "start-up: auto_pick_integration --list / empty main", pairs,
        [&] {
            const bench::floor_result result =
                bench::floor_run({executable("auto_pick_integration"), "--list"}, env, "", false);
            expect(result.status == 0, "auto_pick_integration --list failed");
        },
        empty_run, false, at_most(1.3));
    paired(
        "start-up: tolv --version / empty main", pairs,
        [&] {
            expect(bench::floor_run({tolv, "--version"}, env, "", false).status == 0,
                   "tolv --version failed");
        },
        empty_run, false, at_most(1.3));

    // A home of its own, empty, and none of the variables that would make the run a hand-off;
    // tolv only reads the home for a start-up event, so one home serves every run.
    char name[] = "/tmp/auto_pick_bench_home_XXXXXX";
    const std::string home = ::mkdtemp(name);
    const std::vector<std::string> removed(std::begin(auto_pick::REMOVED_VARIABLES),
                                           std::end(auto_pick::REMOVED_VARIABLES));
    const std::vector<std::string> home_env =
        bench::environment_with({{"QOR_HOME", home}}, removed);
    const std::string payload(auto_pick::STARTUP_PAYLOAD);
    paired(
        "start-up: tolv plugin-session-start / empty main, event on stdin", pairs,
        [&] {
            const bench::floor_result result =
                bench::floor_run({tolv, "plugin-session-start"}, home_env, payload, false);
            expect(result.status == 0 && result.out_bytes > 0,
                   "tolv plugin-session-start did not answer");
        },
        [&] { bench::floor_run({empty}, home_env, payload, false); }, false, at_most(1.3));
    expect(fs::is_empty(home), "tolv wrote into its home, so later runs did not start empty");
    fs::remove_all(home);
}

// Processes that do nothing, held for as long as this lives: a busy host's process table, none
// of them below the runs that are measured.
class idle_processes {
  public:
    explicit idle_processes(int count) {
        pids_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                while (true) {
                    ::pause();
                }
            }
            if (pid < 0) {
                std::fprintf(stderr, "auto_pick_bench: only %d idle processes could start\n", i);
                break;
            }
            pids_.push_back(pid);
        }
    }
    ~idle_processes() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
        }
        for (const pid_t pid : pids_) {
            ::waitpid(pid, nullptr, 0);
        }
    }
    idle_processes(const idle_processes&) = delete;
    idle_processes& operator=(const idle_processes&) = delete;

  private:
    std::vector<pid_t> pids_;
};

// What containment costs: the four tests on a host with 5,000 idle processes against the same
// host idle (the run must not look at other processes), and a hook that leaves 100 daemons
// against the same hook leaving none (ending leftovers costs in proportion to them). The busy
// host is made once, so its runs come in a block between two blocks on the idle host.
void containment_runs(int pairs) {
    const std::vector<std::string> suite = {executable("auto_pick_integration")};
    const std::vector<std::string> env = bench::environment_with({}, {});
    const auto four_tests = [&] {
        expect(bench::floor_run(suite, env, "", false).status == 0, "auto_pick_integration failed");
    };
    std::printf("containment, median of %d runs each\n", pairs);
    four_tests();
    std::vector<double> idle_times;
    std::vector<double> busy_times;
    for (int i = 0; i < pairs; ++i) {
        idle_times.push_back(seconds_of(four_tests));
    }
    {
        const idle_processes busy(5000);
        four_tests();
        for (int i = 0; i < pairs; ++i) {
            busy_times.push_back(seconds_of(four_tests));
        }
    }
    for (int i = 0; i < pairs; ++i) {
        idle_times.push_back(seconds_of(four_tests));
    }
    report(
        "containment: four tests beside 5,000 idle processes / on an idle host",
        median(busy_times) / median(idle_times), as_ratio, at_most(1.1),
        "(busy " + duration(median(busy_times)) + ", idle " + duration(median(idle_times)) + ")");

    const std::string hook = executable("hook_fixture");
    // The envelope line as a conforming hook prints it; it holds nothing that the fixture's
    // script would have to escape.
    const std::string envelope =
        R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<qor-live-auto-pick>"}})";
    std::string leaves_hundred;
    for (int i = 0; i < 100; ++i) {
        leaves_hundred += "daemon=60;";
    }
    const auto one_test = [&](const std::string& script) {
        return [&, script] {
            const std::vector<std::string> argv = {executable("auto_pick_integration"), "--exact",
                                                   "emits_auto_pick_on_clean_startup"};
            const bench::floor_result result = bench::floor_run(
                argv,
                bench::environment_with({{"HOOK_FIXTURE", script + "out=" + envelope + "\\n"},
                                         {"TARGET_FILE_tolv", hook}},
                                        {}),
                "", false);
            expect(result.status == 0, "the fixture's clean start-up test failed");
        };
    };
    paired("containment: a hook that leaves 100 daemons / one that leaves none", pairs,
           one_test(leaves_hundred), one_test(""), false, std::nullopt,
           "the hook's own forks included");
}

// What --hermetic costs: the four tests with every hook in namespaces of its own against the
// same run without, in paired runs. Skipped where the system refuses the namespaces.
void hermetic_runs(int pairs) {
    const std::vector<std::string> env = bench::environment_with({}, {});
    const std::string integration = executable("auto_pick_integration");
    const auto run = [&](std::vector<std::string> argv) {
        return [&env, argv] {
            expect(bench::floor_run(argv, env, "", false).status == 0,
                   "auto_pick_integration failed");
        };
    };
    const bench::floor_result probe = bench::floor_run({integration, "--hermetic"}, env, "", false);
    if (probe.status != 0) {
        std::printf("hermetic: skipped, since the run with --hermetic fails here\n");
        return;
    }
    std::printf("hermetic, paired runs, median of %d\n", pairs);
    paired("hermetic: four tests with --hermetic / without", pairs,
           run({integration, "--hermetic"}), run({integration}), false, at_most(1.5));
}

}  // namespace

namespace {

// What `auto_pick_bench --help` prints: the modes that scripts/bench.sh runs one by one.
constexpr const char* usage_text =
    "Usage: auto_pick_bench [--benchmark_FLAG...]\n"
    "       auto_pick_bench --paired [PAIRS] | --startup [PAIRS] | --containment [RUNS]\n"
    "       auto_pick_bench --hermetic [PAIRS] | --peak-memory [plus-one]\n"
    "       auto_pick_bench --junit-peak-memory | --failures-peak-memory | --goal-summary FILE\n"
    "\n"
    "The benchmarks of scripts/bench.sh, which runs every mode in turn. Without a mode it runs\n"
    "the Google Benchmark comparisons and prints each as a ratio; the --benchmark_ flags go to\n"
    "Google Benchmark (--benchmark_filter=REGEX, --benchmark_list_tests, ...).\n"
    "  --paired [PAIRS]         the failing run and the capture against their floors (5)\n"
    "  --startup [PAIRS]        start-up against an empty program (60)\n"
    "  --containment [RUNS]     what containment costs (20)\n"
    "  --hermetic [PAIRS]       the four tests with --hermetic against without (30)\n"
    "  --peak-memory [plus-one] peak memory of a 2 x 256 MiB capture (or 2 x (256 MiB + 1))\n"
    "  --junit-peak-memory      peak memory of the JUnit report of a 256 MiB failure\n"
    "  --failures-peak-memory   peak memory of four tests that fail with 200 MiB each\n"
    "  --goal-summary FILE      list the verdicts that the modes added to FILE\n"
    "  -h, --help               print this help\n"
    "The executables that it starts are named by TARGET_FILE_* variables\n"
    "(build/bench/target_files.sh); every goal is printed with \"met\" or \"MISSED\".\n";

}  // namespace

BENCHMARK(suite_through_auto_pick_integration)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(suite_floor)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(capture_ours)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(capture_floor)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(capture_keep_floor)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(decode, ascii, "ascii")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, mixed, "mixed")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, prose, "prose")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, invalid_1pct, "invalid")->Unit(benchmark::kMillisecond);
BENCHMARK(decode_copy_floor)->Unit(benchmark::kMillisecond);
BENCHMARK(substring_over_stream)->Unit(benchmark::kMillisecond);
BENCHMARK(envelope_search_over_stream)->Unit(benchmark::kMillisecond);
BENCHMARK(junit_report)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(junit_write_floor)->Unit(benchmark::kMillisecond)->Iterations(3);

// Runs one mode and then, unless bench.sh gathers the verdicts of all its modes, lists this
// process's own. A missed goal is reported, never an error: the exit status stays 0.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "--help" || mode == "-h") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (mode == "--goal-summary" && argc > 2) {
        return goal_summary(argv[2]);
    }
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "--peak-memory") {
        peak_memory(argc > 2 && std::string_view(argv[2]) == "plus-one");
    } else if (mode == "--junit-peak-memory") {
        junit_peak_memory();
    } else if (mode == "--failures-peak-memory") {
        failures_peak_memory();
    } else if (mode == "--paired") {
        paired_runs(pairs > 0 ? pairs : 5);
    } else if (mode == "--startup") {
        startup_runs(pairs > 0 ? pairs : 60);
    } else if (mode == "--containment") {
        containment_runs(pairs > 0 ? pairs : 20);
    } else if (mode == "--hermetic") {
        hermetic_runs(pairs > 0 ? pairs : 30);
    } else {
        benchmark::Initialize(&argc, argv);
        // Initialize takes out the flags that it knows; whatever is left is no flag of ours
        // either, and is refused rather than ignored.
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            return 2;
        }
        ratio_reporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.print_ratios();
        benchmark::Shutdown();
    }
    if (std::getenv(goals_file_variable) == nullptr && !verdicts().empty()) {
        print_goal_summary(verdicts());
    }
    return 0;
}
