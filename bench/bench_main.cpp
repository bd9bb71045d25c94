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
#include <random>
#include <string>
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

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& removed) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool drop = false;
        for (const auto& [key, value] : set) {
            drop = drop || key == name;
        }
        for (const std::string& key : removed) {
            drop = drop || key == name;
        }
        if (!drop) {
            env.push_back(text);
        }
    }
    for (const auto& [key, value] : set) {
        env.push_back(key + "=" + value);
    }
    return env;
}

// --- 1. Suite overhead ------------------------------------------------------------------------

void suite_through_auto_pick_integration(benchmark::State& state) {
    const std::vector<std::string> argv = {executable("auto_pick_integration")};
    const std::vector<std::string> env = environment_with({}, {});
    for (auto _ : state) {
        const bench::floor_result result = bench::floor_run(argv, env, "", false);
        if (result.status != 0) {
            state.SkipWithError("auto_pick_integration failed");
        }
    }
}

// The same four hook runs, done by the leanest code: a home, the payload, the environment edits,
// the seeded entry for the clear run, pipes and capture, and the home removed again.
void suite_floor(benchmark::State& state) {
    const std::string tolv = executable("tolv");
    const std::vector<std::string> removed(std::begin(auto_pick::REMOVED_VARIABLES),
                                           std::end(auto_pick::REMOVED_VARIABLES));
    struct scenario {
        std::string payload;
        std::vector<std::pair<std::string, std::string>> extra;
        bool seeded;
    };
    const scenario scenarios[] = {
        {std::string(auto_pick::STARTUP_PAYLOAD), {}, false},
        {std::string(auto_pick::AGENT_STARTUP_PAYLOAD), {}, false},
        {std::string(auto_pick::STARTUP_PAYLOAD), {{"TOLV_HANDOFF_CHILD", "1"}}, false},
        {auto_pick::clear_payload(auto_pick::TEST_SESSION_ID),
         {{"TOLV_SESSION_ID", std::string(auto_pick::TEST_SESSION_ID)},
          {"QOR_TRAMPOLINE_GUARD", "1"}},
         true},
    };
    for (auto _ : state) {
        for (const scenario& s : scenarios) {
            char name[] = "/tmp/.tmpXXXXXX";
            const std::string home = ::mkdtemp(name);
            ::setenv("QOR_HOME", home.c_str(), 1);
            if (s.seeded) {
                auto_pick::seed_live_tolv(home, auto_pick::CLEAR_TOLV_ID,
                                          auto_pick::TEST_SESSION_ID);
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
            bench::floor_run({tolv, "plugin-session-start"}, environment_with(set, remove),
                             s.payload, true, &out, &err);
            benchmark::DoNotOptimize(out.find("<qor-live-auto-pick>"));
            fs::remove_all(home);
            ::unsetenv("QOR_HOME");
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
        environment_with({{"HOOK_FIXTURE", "bulk=" + std::to_string(bulk_mib)}}, {});
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::floor_run(argv, env, "", false).out_bytes);
    }
    state.SetBytesProcessed(state.iterations() * 2LL * bulk_mib * (1LL << 20));
}

// The floor that keeps both streams whole, as we do, but in buffers grown by `mremap`.
void capture_keep_floor(benchmark::State& state) {
    const std::vector<std::string> argv = {executable("hook_fixture")};
    const std::vector<std::string> env =
        environment_with({{"HOOK_FIXTURE", "bulk=" + std::to_string(bulk_mib)}}, {});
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

// --- 4. Start-up ------------------------------------------------------------------------------

void startup(benchmark::State& state, const char* target, const char* arg) {
    std::vector<std::string> argv = {executable(target)};
    if (arg != nullptr) {
        argv.emplace_back(arg);
    }
    const std::vector<std::string> env = environment_with({}, {});
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::floor_run(argv, env, "", false).status);
    }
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
                               const char* goal) {
            if (times_.count(a) && times_.count(b)) {
                std::printf("%-44s %6.3f   (goal: %s)\n", label, times_.at(a) / times_.at(b), goal);
            }
        };
        std::printf("\nratios\n");
        ratio("suite: auto_pick_integration / floor", "suite_through_auto_pick_integration",
              "suite_floor", "<= 1.2");
        ratio("capture: discard floor time / our time", "capture_floor", "capture_ours",
              ">= 0.8 (our throughput over the floor's)");
        ratio("capture: keep floor time / our time", "capture_keep_floor", "capture_ours",
              ">= 0.85");
        ratio("JUnit report of 256 MiB / writing its bytes", "junit_report", "junit_write_floor",
              "none; the floor's cost is the kernel's");
        ratio("start-up: --list / empty main", "startup/auto_pick_integration_list",
              "startup/empty_main", "<= 1.5");
        const std::pair<const char*, const char*> rates[] = {
            {"decode/ascii", ">= 2 GB/s"},
            {"decode/mixed", ">= 2 GB/s"},
            {"decode/prose", ">= 2 GB/s"},
            {"decode/invalid_1pct", ">= 1 GB/s"},
            {"decode_copy_floor", "none: copying into fresh memory"},
            {"substring_over_stream", ">= 2 GB/s"},
            {"envelope_search_over_stream", ">= 2 GB/s"},
            {"junit_report", ">= 1 GB/s of message"},
            {"junit_write_floor", "none: the file system's speed"},
        };
        for (const auto& [name, goal] : rates) {
            if (rates_.count(name)) {
                std::printf("%-44s %6.2f GB/s (goal: %s)\n", name, rates_.at(name) / 1e9, goal);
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

// Runs our capture once and reports the peak resident memory against what was captured.
int peak_memory(bool plus_one) {
    testkit::command cmd(executable("hook_fixture"));
    cmd.set_env("HOOK_FIXTURE", bulk_script(plus_one));
    const testkit::captured_output output = cmd.run();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double captured = double(output.out.size() + output.err.size()) / (1 << 20);
    const double peak = double(usage.ru_maxrss) / 1024;
    std::printf(
        "capture peak memory: %.0f MiB for %.0f MiB captured; goal <= %.0f MiB "
        "(1.1 x captured + 32 MiB): %.3f of the goal\n",
        peak, captured, captured * 1.1 + 32, peak / (captured * 1.1 + 32));
    return 0;
}

// Writes the JUnit report of a 256 MiB failure once and reports the peak resident memory
// against the message's size.
int junit_peak_memory() {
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
    std::printf(
        "JUnit report peak memory: %.0f MiB for a %.0f MiB message; goal <= %.0f MiB "
        "(message + 32 MiB): %.3f of the goal\n",
        peak, size, size + 32, peak / (size + 32));
    return 0;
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

// Runs `ours` and `floor` in turns, `pairs` times, the first of each pair alternating, and
// prints the median of the ratios our time / the floor's time, and both median times.
void paired(const char* label, int pairs, const std::function<void()>& ours,
            const std::function<void()>& floor, bool floor_over_ours, const char* goal) {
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
    std::printf("%-58s %6.3f   (ours %.2f s, floor %.2f s; goal: %s)\n", label, median(ratios),
                median(our_times), median(floor_times), goal);
    std::fflush(stdout);
}

// The failing run and the capture alone, each against the floor that keeps both streams, in
// paired runs; and the failing run's own peak memory.
int paired_runs(int pairs) {
    const std::string hook = executable("hook_fixture");
    const std::vector<std::string> integration = {executable("auto_pick_integration"), "--exact",
                                                  "emits_auto_pick_on_clean_startup"};
    std::printf("paired runs, median of %d (each ratio from one pair)\n", pairs);
    for (const bool plus_one : {false, true}) {
        const std::string size = std::to_string(bulk_mib) + " MiB" + (plus_one ? " + 1" : "");
        const std::string failing_script = bulk_script(plus_one) + ";exit=3";
        const std::vector<std::string> failing_env =
            environment_with({{"HOOK_FIXTURE", failing_script}, {"TARGET_FILE_tolv", hook}}, {});
        const std::vector<std::string> hook_env =
            environment_with({{"HOOK_FIXTURE", failing_script}}, {});
        long peak_kib = 0;
        paired(("failing run / keep floor, 2 x " + size).c_str(), pairs,
               [&] {
                   const bench::floor_result result =
                       bench::floor_run(integration, failing_env, "", false);
                   if (!WIFEXITED(result.status) || WEXITSTATUS(result.status) != 101) {
                       std::fprintf(stderr, "the failing run did not fail as expected\n");
                   }
                   peak_kib = std::max(peak_kib, result.child_max_rss_kib);
               },
               [&] {
                   bench::floor_run_keep({hook}, hook_env, std::string(auto_pick::STARTUP_PAYLOAD));
               },
               false, "<= 1.25");
        std::printf("%-58s %6.0f MiB\n", ("failing run's peak memory, 2 x " + size).c_str(),
                    double(peak_kib) / 1024);
        // The same run with its report (which shows all of standard error) going to /dev/null:
        // what is left of the difference above is carrying 256 MiB of report through a pipe,
        // which the floor does not do.
        std::vector<std::string> discarding = {"/bin/sh", "-c", R"(exec "$0" "$@" >/dev/null)"};
        discarding.insert(discarding.end(), integration.begin(), integration.end());
        paired(("failing run (report to /dev/null) / floor, " + size).c_str(), pairs,
               [&] { bench::floor_run(discarding, failing_env, "", false); },
               [&] {
                   bench::floor_run_keep({hook}, hook_env, std::string(auto_pick::STARTUP_PAYLOAD));
               },
               false, "none; shows the report's part");

        const std::string capture_script = bulk_script(plus_one);
        const std::vector<std::string> capture_env =
            environment_with({{"HOOK_FIXTURE", capture_script}}, {});
        paired(("capture: keep floor time / our time, 2 x " + size).c_str(), pairs,
               [&] {
                   testkit::command cmd(hook);
                   cmd.set_env("HOOK_FIXTURE", capture_script);
                   benchmark::DoNotOptimize(cmd.run().out.data());
               },
               [&] { bench::floor_run_keep({hook}, capture_env, ""); }, true, ">= 0.85");
    }
    return 0;
}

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
BENCHMARK_CAPTURE(startup, auto_pick_integration_list, "auto_pick_integration", "--list")
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(startup, empty_main, "empty_main", nullptr)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2);

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "--peak-memory") {
        return peak_memory(argc > 2 && std::string_view(argv[2]) == "plus-one");
    }
    if (mode == "--junit-peak-memory") {
        return junit_peak_memory();
    }
    if (mode == "--paired") {
        return paired_runs(argc > 2 ? std::atoi(argv[2]) : 5);
    }
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
