/*
 * Renders a test run as console text: a line or a single character as each test finishes, then the
 * failed tests' messages and the totals. In a run, `run_rounds` calls `start` and then `finished`
 * for each round, `repeats` follows when several rounds were asked for, and `summary` closes the
 * report from the merged record. Report text goes to `out_` between `stream_.begin()` and
 * `stream_.end()`, so a method that adds to the report needs that pair around its writes.
 * `finished` and `summary` share `printed_`, which tells them whether a quiet line is still open.
 */
#include "testkit/harness/console_report.hpp"

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

namespace testkit {

// Without color every member is an empty view, so the printing code can insert colors
// unconditionally. `write_test_text` also takes the empty `inverse` as its sign that color is off.
palette palette_for(bool color) {
    if (!color) {
        return {};
    }
    // The order is that of the members of `palette`: green, red, yellow, inverse, reset.
    return {"\x1b[32m", "\x1b[31m", "\x1b[33m", "\x1b[7m", "\x1b[0m"};
}

std::string with_visible_controls(std::string_view text, std::string_view inverse,
                                  std::string_view reset) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        // Where `char` is signed, a byte of 0x80 or above would be negative and count as a control
        // character. As an unsigned value it passes the test below, so UTF-8 text comes through
        // unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7F) || c == '\n' || c == '\t') {
            shown += c;
            continue;
        }
        shown += inverse;
        shown += '^';
        // Adding 0x40 gives the caret letter: carriage return, 0x0D, becomes 0x4D, 'M'. Delete is
        // the exception, since 0x7F + 0x40 is 0xBF and no ASCII character.
        shown += byte == 0x7F ? '?' : static_cast<char>(byte + 0x40);
        shown += reset;
    }
    return shown;
}

void console_reporter::write_test_text(std::string_view text) {
    if (colors_.inverse.empty()) {
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
        return;
    }
    const std::string shown = with_visible_controls(text, colors_.inverse, colors_.reset);
    out_.write(shown.data(), static_cast<std::streamsize>(shown.size()));
}

namespace {

// How many characters a quiet run prints on one line, as libtest's quiet mode does
// (QUIET_MODE_MAX_COLUMN).
constexpr std::size_t quiet_line_width = 88;

// "60 seconds", or "250 milliseconds" for what is not a whole number of seconds.
std::string describe(std::chrono::milliseconds span) {
    // 60000 gives "60 seconds" and 1000 gives "1 second", while 1500 stays "1500 milliseconds"
    // rather than being rounded.
    if (span.count() % 1000 == 0) {
        const auto seconds = span.count() / 1000;
        return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    }
    return std::to_string(span.count()) + " milliseconds";
}

}  // namespace

void console_reporter::running_long(const test_descriptor& test, std::chrono::milliseconds after) {
    notes_ << "test " << test.name << " has been running for over " << describe(after) << '\n';
    // Flushed at once, so that the note can be seen while the test is still running.
    notes_.flush();
}

void console_reporter::repeats(const round_tally& tally) {
    stream_.begin();
    // The tally may hold fewer rounds than planned after an interruption too; the remark is added
    // only when the run was to stop at a failure and one occurred.
    out_ << "\nrepeats: " << tally.rounds() << " of " << tally.planned() << " rounds"
         << (tally.until_fail() && tally.any_failed() ? ", stopped at the first failure" : "")
         << '\n';
    for (const auto& [test, counts] : tally.tests()) {
        out_ << "    " << test->name << ": " << counts.passed << " passed, " << counts.failed
             << " failed";
        if (counts.other != 0) {
            out_ << ", " << counts.other << " not run";
        }
        out_ << '\n';
    }
    stream_.end();
}

void console_reporter::start(std::size_t count) {
    stream_.begin();
    out_ << "\nrunning " << count << (count == 1 ? " test\n" : " tests\n");
    stream_.end();
}

void console_reporter::finished(const test_descriptor& test, const outcome& result) {
    stream_.begin();
    if (quiet_) {
        // An interrupted test shares red with a failed one, so the letter tells them apart: 'I'
        // against 'F'. The lower-case 'i' left at the end of the chain is an ignored test.
        out_ << (result.verdict == verdict::passed    ? colors_.green
                 : result.verdict == verdict::ignored ? colors_.yellow
                                                      : colors_.red)
             << (result.verdict == verdict::passed        ? '.'
                 : result.verdict == verdict::failed      ? 'F'
                 : result.verdict == verdict::interrupted ? 'I'
                                                          : 'i')
             << colors_.reset;
        // Counted before the check, so the line feed follows the 88th character and not the 87th.
        if (++printed_ % quiet_line_width == 0) {
            out_ << '\n';
        }
    } else {
        out_ << "test " << test.name << " ... ";
        switch (result.verdict) {
            case verdict::passed:
                out_ << colors_.green << "ok" << colors_.reset;
                break;
            case verdict::failed:
                // Only the verdict appears here; the failure's message waits for `summary`.
                out_ << colors_.red << "FAILED" << colors_.reset;
                break;
            case verdict::ignored:
                out_ << colors_.yellow << "ignored" << colors_.reset;
                if (!result.message.empty()) {
                    out_ << ", ";
                    write_message(test, result);
                }
                break;
            case verdict::interrupted:
                out_ << colors_.red;
                // The message itself stands where the other verdicts print a fixed word.
                write_message(test, result);
                out_ << colors_.reset;
                break;
        }
        // libtest writes the time of a test that ran, not of one it ignored.
        if (report_time_ && result.verdict != verdict::ignored) {
            char time[32];
            // The size bounds the write, so a very long time would be cut short rather than
            // overrun the buffer. 0.1234 prints as " <0.123s>".
            std::snprintf(time, sizeof time, " <%.3fs>", result.seconds);
            out_ << time;
        }
        if (!result.notes.remark.empty()) {
            out_ << " (";
            write_test_text(result.notes.remark);
            out_ << ')';
        }
        out_ << '\n';
    }
    const test_notes& notes = result.notes;
    if (show_output_ && (!notes.output.empty() || !notes.replay.empty())) {
        if (quiet_) {
            out_ << '\n';
            // The line feed above ended the row of characters, so the count restarts with the next
            // row. If it went on from 10, the next row would break after 78 characters.
            printed_ = 0;
        }
        out_ << "---- " << test.name << " output ----\n";
        write_block(notes.replay);
        write_block(notes.output);
        out_ << '\n';
    }
    stream_.end();
}

void console_reporter::write_message(const test_descriptor& test, const outcome& result) {
    for_each_message_piece(test, result, [this](std::string_view piece) {
        out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
}

void console_reporter::write_block(std::string_view text) {
    write_test_text(text);
    // "abc" gains a line feed, "abc\n" does not, and empty text prints nothing, which lets
    // `finished` pass both replay and output without checking which one is there.
    if (!text.empty() && !text.ends_with('\n')) {
        out_ << '\n';
    }
}

bool console_reporter::summary(const run_record& record, std::size_t filtered_out, double seconds) {
    stream_.begin();
    // 88 has to equal `quiet_line_width`, where `finished` breaks the row. After 90 characters the
    // remainder is 2, so a row is still open and must be ended; at 0 it already was.
    if (quiet_ && printed_ % 88 != 0) {
        out_ << '\n';
    }
    const run_counts counts = count_of(record);
    // Gathered first because the failures are printed twice, with their messages and then as a
    // plain list of names. Interrupted tests are not among them and show up only in the counts
    // below.
    std::vector<const test_descriptor*> failed;
    for (const auto& [test, result] : record.by_test()) {
        if (result.verdict == verdict::failed) {
            failed.push_back(test);
        }
    }
    if (!failed.empty()) {
        out_ << "\nfailures:\n";
        for (const test_descriptor* test : failed) {
            // The lookup finds an outcome because each pointer in `failed` was taken from this
            // same record.
            const outcome& result = *record.find(*test);
            // Where the test is declared, as compilers and libtest say where a failure is.
            out_ << "\n---- " << test->name;
            if (!test->source_file.empty()) {
                out_ << " (" << test->source_file << ':' << test->start_line << ')';
            }
            out_ << " ----\n";
            // A message spilled into a file is read back a piece at a time; control characters
            // are shown one by one, so where the pieces meet changes nothing.
            for_each_message_piece(*test, result,
                                   [this](std::string_view piece) { write_test_text(piece); });
            out_ << '\n';
            // How to run again by hand what the test ran, after a blank line.
            if (!result.notes.replay.empty()) {
                out_ << '\n';
                write_block(result.notes.replay);
            }
        }
        out_ << "\nfailures:\n";
        for (const test_descriptor* test : failed) {
            out_ << "    " << test->name << '\n';
        }
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.2fs", seconds);
    // One value decides the color, the word and the result, from which `run_and_report` derives
    // the exit status, so the printed verdict and the returned one agree.
    const bool ok = counts.ok();
    out_ << "\ntest result: " << (ok ? colors_.green : colors_.red) << (ok ? "ok" : "FAILED")
         << colors_.reset << ". " << counts.passed << " passed; " << counts.failed << " failed; "
         << counts.ignored << " ignored; " << filtered_out << " filtered out; ";
    // Only when there were any, so that an ordinary run's line stays as libtest's reads, but for
    // libtest's "0 measured;", which no test here can be.
    if (counts.interrupted != 0) {
        out_ << counts.interrupted << " interrupted; ";
    }
    // This count and the next two are of hooks, not tests, and each appears only when it is not
    // zero.
    if (counts.crashed != 0) {
        out_ << counts.crashed << (counts.crashed == 1 ? " hook crashed; " : " hooks crashed; ");
    }
    if (counts.left_running != 0) {
        out_ << counts.left_running
             << (counts.left_running == 1 ? " hook left processes running; "
                                          : " hooks left processes running; ");
    }
    if (counts.leftover_failures != 0) {
        out_ << counts.leftover_failures
             << (counts.leftover_failures == 1
                     ? " hook's leftovers could not all be listed or ended; "
                     : " hooks' leftovers could not all be listed or ended; ");
    }
    out_ << "finished in " << time << "\n\n";
    // Closed before returning, as `run_and_report` asks `write_failure` once the summary is done.
    stream_.end();
    return ok;
}

}  // namespace testkit
