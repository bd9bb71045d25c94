#include "testkit/harness/output_note.hpp"

namespace testkit {

namespace {

// Each test runs on a thread of its own, so a thread-local sink keeps one test's notes apart
// from another's without a lock.
thread_local std::string* current_sink = nullptr;

}  // namespace

bool output_notes_wanted() noexcept {
    return current_sink != nullptr;
}

void note_output(std::string_view text) {
    if (current_sink != nullptr) {
        current_sink->append(text);
    }
}

output_note_sink::output_note_sink(std::string& sink) noexcept : previous_(current_sink) {
    current_sink = &sink;
}

output_note_sink::~output_note_sink() {
    current_sink = previous_;
}

}  // namespace testkit
