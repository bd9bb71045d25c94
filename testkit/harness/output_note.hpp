#pragma once

#include <string>
#include <string_view>

// What a test ran and what that printed, kept for `--show-output`: a test notes it, and the
// harness shows it after the test, also when the test passed. Without `--show-output` the harness
// installs no sink, and noting costs nothing.
namespace testkit {

// Whether the running test's notes are kept, so that a test can skip building a note that would
// be thrown away (a copy of a large captured stream, say).
bool output_notes_wanted() noexcept;

// Adds `text` to the running test's notes, as it stands; nothing when no sink is installed on this
// thread.
void note_output(std::string_view text);

// Installs `sink` as the calling thread's place for notes for one scope. The harness makes one
// per test thread.
class output_note_sink {
  public:
    explicit output_note_sink(std::string& sink) noexcept;
    ~output_note_sink();
    output_note_sink(const output_note_sink&) = delete;
    output_note_sink& operator=(const output_note_sink&) = delete;

  private:
    std::string* previous_;
};

}  // namespace testkit
