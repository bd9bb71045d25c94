#pragma once

#include <cerrno>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/harness/outcome.hpp"
#include "testkit/harness/report_stream.hpp"
#include "testkit/harness/run_report.hpp"
#include "testkit/harness/table.hpp"

// The report on the console: a line (or a character) per test as it finishes, then the failures
// and the summary, the way Rust's libtest prints them.
namespace testkit {

// ANSI colors for the report, or nothing at all.
struct palette {
    std::string_view green, red, yellow, inverse, reset;
};

palette palette_for(bool color);

// `text` with each control character other than line feed and tab shown in caret notation
// (carriage return as "^M", escape as "^[", delete as "^?"), each mark between `inverse` and
// `reset` so it stands out from what the test printed. On a terminal a bare carriage return
// would move back to the start of the line and let the rest overwrite what came before it, an
// escape could start a control sequence; in a file or a pipe the bytes stay as they are.
std::string with_visible_controls(std::string_view text, std::string_view inverse,
                                  std::string_view reset);

// Prints as tests finish, a line per test or a character per test when quiet, then the failures
// and the summary from the run's record of outcomes. It only writes.
class console_reporter final : public run_report {
  public:
    // `report_time`: each test's line ends its verdict with the test's time, as libtest's
    // --report-time writes it: `ok <0.123s>`.
    // The note on a test that runs long goes to `err`, apart from the report.
    console_reporter(std::ostream& out, std::ostream& err, bool quiet, bool show_output,
                     palette colors, bool report_time = false)
        : stream_(out),
          out_(out),
          notes_(err),
          quiet_(quiet),
          show_output_(show_output),
          report_time_(report_time),
          colors_(colors) {}

    void start(std::size_t count) override;
    // Nothing: libtest's console report names a test once it has finished.
    void started(const test_descriptor&) override {}
    void finished(const test_descriptor& test, const outcome& result) override;
    // "test NAME has been running for over 60 seconds", on standard error.
    void running_long(const test_descriptor& test, std::chrono::milliseconds after) override;
    // Prints every failure's message in `record` verbatim (in color, with its control characters
    // made visible), then the summary.
    // "repeats: R of N rounds" and a line per test with its counts.
    void repeats(const round_tally& tally) override;
    bool summary(const run_record& record, std::size_t filtered_out, double seconds) override;
    std::optional<int> write_failure() const override { return stream_.failure(); }

  private:
    // Writes the output of a test (a failure message, its notes) as it stands, or, in color,
    // with control characters made visible.
    void write_test_text(std::string_view text);
    // The same, then a line feed unless the text is empty or ends with one.
    void write_block(std::string_view text);
    // Writes a test's message on its line (why it was ignored, what interrupted it) as it stands,
    // a piece at a time should it lie in a scratch file.
    void write_message(const test_descriptor& test, const outcome& result);

    report_stream stream_;
    std::ostream& out_;
    std::ostream& notes_;
    bool quiet_;
    bool show_output_;
    bool report_time_;
    palette colors_;
    std::size_t printed_ = 0;
};

}  // namespace testkit
