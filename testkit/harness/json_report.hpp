#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>

#include "testkit/harness/report_stream.hpp"
#include "testkit/harness/run_report.hpp"

namespace testkit {

// The run as JSON events, one object per line, as libtest's `--format json` writes them, so that
// a tool can follow a run while it goes:
//   {"type":"suite","event":"started","test_count":4,"hermetic":true}
//   {"type":"test","event":"started","name":"NAME"}
//   {"type":"test","name":"NAME","event":"ok|failed|ignored|interrupted","exec_time":SECONDS,
//    "message":"...","context":"...","remark":"...","hook_crashed":true,
//    "hook_left_running":N,"hook_leftover_failure":"...","hook_exit_offsets":{"stdout":N,
//    "stderr":N},"stdout":"..."}
//   {"type":"test","event":"timeout","name":"NAME"}   (running for over 60 s)
//   {"type":"suite","event":"repeats","rounds":R,"planned":N,"tests":[...]}   (with --repeat)
//   {"type":"suite","event":"ok|failed","passed":N,"failed":N,"ignored":N,"interrupted":N,
//    "hooks_crashed":N,"hooks_left_running":N,"hooks_leftover_failures":N,"measured":0,
//    "filtered_out":N,"exec_time":SECONDS}
// The suite's start has "hermetic" when the children run isolated (--hermetic). A finished test
// has "message" when it failed, was ignored for a reason or was interrupted,
// "context" (the home, the variables, the replay) when it failed, "remark", "hook_crashed",
// "hook_left_running" (how many processes its hook left running, which the run ended) and
// "hook_leftover_failure" (what kept the run from listing or ending all of them) when it has
// them, "hook_exit_offsets" (how many bytes of each of the hook's streams had come when it
// exited) when more came after that, from what it left, and "stdout" (what --show-output shows)
// when asked. Bytes that are not UTF-8 are replaced by U+FFFD.
class json_reporter final : public run_report {
  public:
    json_reporter(std::ostream& out, bool show_output, bool hermetic = false)
        : stream_(out), out_(out), show_output_(show_output), hermetic_(hermetic) {}

    void start(std::size_t count) override;
    void started(const test_descriptor& test) override;
    void finished(const test_descriptor& test, const outcome& result) override;
    // {"type":"test","event":"timeout","name":NAME}, as libtest's JSON writes a test that runs
    // long.
    void running_long(const test_descriptor& test, std::chrono::milliseconds after) override;
    // {"type":"suite","event":"repeats","rounds":R,"planned":N,"tests":[{"name":NAME,
    //  "passed":P,"failed":F},...]}
    void repeats(const round_tally& tally) override;
    bool summary(const run_record& record, std::size_t filtered_out, double seconds) override;
    std::optional<int> write_failure() const override { return stream_.failure(); }

  private:
    report_stream stream_;
    std::ostream& out_;
    bool show_output_;
    bool hermetic_;  // Whether the children ran isolated, which the suite's start says.
};

}  // namespace testkit
