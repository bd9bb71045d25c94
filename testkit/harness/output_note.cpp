#include "testkit/harness/output_note.hpp"

#include <new>
#include <string>

namespace testkit {

namespace {

// Each test runs on a thread of its own, so a thread-local sink keeps one test's notes apart
// from another's without a lock.
thread_local byte_buffer* current_sink = nullptr;

}  // namespace

bool output_notes_wanted() noexcept {
    return current_sink != nullptr;
}

void note_output(std::initializer_list<std::string_view> pieces) noexcept {
    if (current_sink == nullptr) {
        return;
    }
    std::size_t total = 0;
    for (const std::string_view piece : pieces) {
        total += piece.size();
    }
    try {
        // Room for all of it first, so that nothing is added unless everything fits.
        current_sink->reserve(current_sink->size() + total);
        for (const std::string_view piece : pieces) {
            current_sink->append(piece);
        }
    } catch (const std::bad_alloc&) {
        try {
            current_sink->append("(a note of " + std::to_string(total) +
                                 " bytes is not shown: out of memory)\n");
        } catch (const std::bad_alloc&) {
            // Not even that: the note is missing, and the test's outcome is what it is.
        }
    }
}

output_note_sink::output_note_sink(byte_buffer& sink) noexcept : previous_(current_sink) {
    current_sink = &sink;
}

output_note_sink::~output_note_sink() {
    current_sink = previous_;
}

}  // namespace testkit
