#pragma once

#include <cstddef>
#include <optional>

#include "testkit/harness/outcome.hpp"
#include "testkit/harness/test_table.hpp"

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
    // The end of the report, from the run's record. Returns whether the run passed: no test
    // failed and none was interrupted.
    virtual bool summary(const run_record& record, std::size_t filtered_out, double seconds) = 0;

    // Whether the report got out: nothing, or the system's code of the first failed write.
    virtual std::optional<int> write_failure() const = 0;
};

}  // namespace testkit
