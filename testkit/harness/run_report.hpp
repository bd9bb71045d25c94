#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "testkit/harness/outcome.hpp"
#include "testkit/harness/rounds.hpp"
#include "testkit/harness/table.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/spillable_buffer.hpp"

namespace testkit {

// What a run tells as it goes, in one format: the console's lines, or JSON events for tools. The
// run calls it from one thread, in this order: `start`, then `started` and `finished` for each
// test (several may be running at once), then `summary`. A report only writes; what it reads
// comes from the run's record.
class run_report {
  public:
    virtual ~run_report() = default;

    virtual void start(std::size_t count) = 0;
    virtual void started(const test_descriptor& test) = 0;
    virtual void finished(const test_descriptor& test, const outcome& result) = 0;
    // `test` has been running for longer than `after` (once per test; libtest's formatters have
    // `write_timeout` for this).
    virtual void running_long(const test_descriptor& test, std::chrono::milliseconds after) = 0;
    // Each test's passes and failures over the rounds of a repeated run (--repeat), just before
    // the summary; only when the run had more than one round planned.
    virtual void repeats(const round_tally& tally) = 0;
    // The end of the report, from the run's record. Returns whether the run passed: no test
    // failed and none was interrupted.
    virtual bool summary(const run_record& record, std::size_t filtered_out, double seconds) = 0;

    // Whether the report got out: nothing, or the system's code of the first failed write.
    virtual std::optional<int> write_failure() const = 0;
};

// Hands every byte of `result`'s message to `write`, in order, as `spillable_view::for_each_piece`
// does: a message spilled into a scratch file is read back a piece at a time, so that a report
// need not hold it whole. A piece that cannot be read back is an `error` that names `test`.
template <class Write>
void for_each_message_piece(const test_descriptor& test, const outcome& result, Write&& write) {
    try {
        spillable_view(result.message).for_each_piece(std::forward<Write>(write));
    } catch (const error& e) {
        throw error("cannot report the failure of " + std::string(test.name) + ": " + e.what());
    }
}

}  // namespace testkit
