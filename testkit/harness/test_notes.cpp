#include "testkit/harness/test_notes.hpp"

#include <new>
#include <string>

namespace testkit {

namespace {

// Each test runs on a thread of its own, so thread-local notes keep one test's notes apart from
// another's without a lock.
thread_local test_notes* current_notes = nullptr;
thread_local bool output_kept = false;

// Appends `pieces` to `sink`, all or nothing; on running out of memory, one line that says so
// instead, if even that fits.
template <typename Sink>
void append_all(Sink& sink, std::initializer_list<std::string_view> pieces) noexcept {
    std::size_t total = 0;
    for (const std::string_view piece : pieces) {
        total += piece.size();
    }
    try {
        // Room for all of it first, so that nothing is added unless everything fits.
        sink.reserve(sink.size() + total);
        for (const std::string_view piece : pieces) {
            sink.append(piece);
        }
    } catch (const std::bad_alloc&) {
        try {
            sink.append("(a note of " + std::to_string(total) +
                        " bytes is not shown: out of memory)\n");
        } catch (const std::bad_alloc&) {
            // Not even that: the note is missing, and the test's outcome is what it is.
        }
    }
}

}  // namespace

bool output_notes_wanted() noexcept {
    return current_notes != nullptr && output_kept;
}

void note_output(std::initializer_list<std::string_view> pieces) noexcept {
    if (output_notes_wanted()) {
        append_all(current_notes->output, pieces);
    }
}

void note_context(std::initializer_list<std::string_view> pieces) noexcept {
    if (current_notes != nullptr) {
        append_all(current_notes->context, pieces);
    }
}

void note_remark(std::string_view text) noexcept {
    if (current_notes == nullptr) {
        return;
    }
    if (current_notes->remark.empty()) {
        append_all(current_notes->remark, {text});
    } else {
        append_all(current_notes->remark, {"; ", text});
    }
}

void note_left_running(std::size_t count, std::string_view names) noexcept {
    if (current_notes != nullptr) {
        current_notes->left_running += count;
        append_all(current_notes->left_running_names, {names});
    }
}

void note_crash() noexcept {
    if (current_notes != nullptr) {
        current_notes->crashed = true;
    }
}

test_notes_scope::test_notes_scope(test_notes& notes, bool keep_output) noexcept
    : previous_notes_(current_notes), previous_keep_output_(output_kept) {
    current_notes = &notes;
    output_kept = keep_output;
}

test_notes_scope::~test_notes_scope() {
    current_notes = previous_notes_;
    output_kept = previous_keep_output_;
}

}  // namespace testkit
