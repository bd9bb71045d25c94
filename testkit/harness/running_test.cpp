#include "testkit/harness/running_test.hpp"

#include <new>
#include <string>

namespace testkit {

namespace {

// The context of the test that runs on this thread; none on any other. Each test runs on a
// thread of its own, so this keeps one test's clock and notes apart from another's.
thread_local running_test* current = nullptr;

// How long a test that has just ended a wait for something shared waits, at most, for the large
// failures of the tests before it to leave memory. Spilling takes a fraction of a second for
// hundreds of MiB; the bound only keeps a test that caught its own failure and then waits for
// this one from stopping both for good.
constexpr auto landing_deadline = std::chrono::seconds(30);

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

running_test::running_test(test_schedule schedule, std::size_t spill_threshold, test_notes& notes,
                           bool keep_output) noexcept
    : schedule_(schedule),
      spill_threshold_(spill_threshold),
      notes_(notes),
      keep_output_(keep_output),
      previous_(current) {
    current = this;
}

running_test::~running_test() {
    current = previous_;
}

void running_test::set_since(std::optional<std::chrono::steady_clock::time_point> since) noexcept {
    {
        const std::lock_guard lock(schedule_.mutex);
        schedule_.since = since;
    }
    schedule_.changed.notify_one();
}

clock_paused::clock_paused() noexcept {
    if (current != nullptr) {
        current->set_since(std::nullopt);
    }
}

clock_paused::~clock_paused() {
    if (current != nullptr) {
        current->set_since(std::chrono::steady_clock::now());
    }
}

void await_spilled_failures() noexcept {
    running_test* const own = current;
    if (own == nullptr) {
        return;
    }
    std::unique_lock lock(own->schedule_.mutex);
    own->schedule_.landed.wait_for(lock, landing_deadline, [own] {
        return own->schedule_.failures_in_flight == (own->in_flight_ ? 1U : 0U);
    });
}

void failure_on_its_way(std::size_t message_size) noexcept {
    running_test* const own = current;
    if (own == nullptr || own->in_flight_ || message_size <= own->spill_threshold_) {
        return;
    }
    const std::lock_guard lock(own->schedule_.mutex);
    own->in_flight_ = true;
    ++own->schedule_.failures_in_flight;
}

bool output_notes_wanted() noexcept {
    return current != nullptr && current->keep_output_;
}

void note_output(std::initializer_list<std::string_view> pieces) noexcept {
    if (output_notes_wanted()) {
        append_all(current->notes_.output, pieces);
    }
}

void note_context(std::initializer_list<std::string_view> pieces) noexcept {
    if (current != nullptr) {
        append_all(current->notes_.replay, pieces);
    }
}

void note_remark(std::string_view text) noexcept {
    if (current == nullptr) {
        return;
    }
    std::string& remark = current->notes_.remark;
    if (remark.empty()) {
        append_all(remark, {text});
    } else {
        append_all(remark, {"; ", text});
    }
}

void note_left_running(std::size_t count, std::string_view names) noexcept {
    if (current != nullptr) {
        current->notes_.left_running += count;
        append_all(current->notes_.left_running_names, {names});
    }
}

void note_late_output(std::size_t out_at_exit, std::size_t err_at_exit) noexcept {
    if (current != nullptr) {
        current->notes_.late_output = test_notes::exit_offsets{out_at_exit, err_at_exit};
    }
}

void note_leftover_failure(std::string_view what) noexcept {
    if (current == nullptr) {
        return;
    }
    std::string& failure = current->notes_.leftover_failure;
    if (failure.empty()) {
        append_all(failure, {what});
    } else {
        append_all(failure, {"; ", what});
    }
}

void note_crash() noexcept {
    if (current != nullptr) {
        current->notes_.crashed = true;
    }
}

}  // namespace testkit
