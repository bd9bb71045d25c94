#pragma once

#include <initializer_list>
#include <string_view>

#include "testkit/os/byte_buffer.hpp"

// What a test ran and what that printed, kept for `--show-output`: a test notes it, and the
// harness shows it after the test, also when the test passed. Without `--show-output` the harness
// installs no sink, and noting costs nothing.
namespace testkit {

// Whether the running test's notes are kept, so that a test can skip building a note that would
// be thrown away (a copy of a large captured stream, say).
bool output_notes_wanted() noexcept;

// Adds `pieces` to the running test's notes, one after the other, as they stand; nothing when no
// sink is installed on this thread. All or nothing: when memory for them all runs out, the notes
// get one line that says so instead, since a note must never change how its test ends. The notes
// grow in place, so a note of a large stream costs that stream once.
void note_output(std::initializer_list<std::string_view> pieces) noexcept;
inline void note_output(std::string_view text) noexcept {
    note_output({text});
}

// Installs `sink` as the calling thread's place for notes for one scope. The harness makes one
// per test thread.
class output_note_sink {
  public:
    explicit output_note_sink(byte_buffer& sink) noexcept;
    ~output_note_sink();
    output_note_sink(const output_note_sink&) = delete;
    output_note_sink& operator=(const output_note_sink&) = delete;

  private:
    byte_buffer* previous_;
};

}  // namespace testkit
