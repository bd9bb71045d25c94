#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "testkit/os/byte_buffer.hpp"

// What a test tells the report beyond its verdict, noted while it runs:
//   - its output (what it ran and what that printed), kept for `--show-output` only; without it
//     the harness keeps none, and noting costs nothing;
//   - its context: how to run again by hand what it ran (the home, the variables, the payload, a
//     command), small and always kept, shown under a failing test's message and, with
//     `--show-output`, with every test's output;
//   - its remarks: short facts for the test's line in the report, such as how a hook ended when
//     the verdict does not depend on it.
namespace testkit {

// Whether the running test's output notes are kept, so that a test can skip building a note that
// would be thrown away (a copy of a large captured stream, say).
bool output_notes_wanted() noexcept;

// Adds `pieces` to the running test's output notes, one after the other, as they stand; nothing
// when they are not kept. All or nothing: when memory for them all runs out, the notes get one
// line that says so instead, since a note must never change how its test ends. The notes grow in
// place, so a note of a large stream costs that stream once.
void note_output(std::initializer_list<std::string_view> pieces) noexcept;
inline void note_output(std::string_view text) noexcept {
    note_output({text});
}

// Adds `pieces` to the running test's context, all or nothing, as for `note_output`; nothing on
// a thread that runs no test.
void note_context(std::initializer_list<std::string_view> pieces) noexcept;

// Adds a remark for the running test's line in the report; a second one follows the first after
// "; ". Nothing on a thread that runs no test.
void note_remark(std::string_view text) noexcept;

// Notes that what the running test ran crashed, which the run's summary counts whatever the
// test's verdict: a test that judges only what a hook printed passes a hook that crashed, and the
// summary must not hide that. Nothing on a thread that runs no test.
void note_crash() noexcept;

// Notes that what the running test ran left `count` processes running that the run then ended;
// `names` names them, a line each. The run's summary counts the tests that did, whatever their
// verdicts. Nothing on a thread that runs no test.
void note_left_running(std::size_t count, std::string_view names) noexcept;

// What one test noted.
struct test_notes {
    byte_buffer output;
    std::string context;
    std::string remark;
    bool crashed = false;
    std::size_t left_running = 0;
    std::string left_running_names;
};

// Makes `notes` the calling thread's place for notes for one scope; its output notes are kept
// only when `keep_output` is set. The harness makes one per test thread.
class test_notes_scope {
  public:
    test_notes_scope(test_notes& notes, bool keep_output) noexcept;
    ~test_notes_scope();
    test_notes_scope(const test_notes_scope&) = delete;
    test_notes_scope& operator=(const test_notes_scope&) = delete;

  private:
    test_notes* previous_notes_;
    bool previous_keep_output_;
};

}  // namespace testkit
