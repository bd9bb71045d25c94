#include "testkit/os/process.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "testkit/os/containment.hpp"
#include "testkit/os/env.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/interrupt.hpp"
#include "testkit/os/isolation.hpp"
#include "testkit/os/process_platform.hpp"
#include "testkit/os/temp_dir.hpp"
#include "testkit/os/thread_name.hpp"

namespace testkit {

command::command(std::filesystem::path program) : program_(std::move(program)) {}

command command::found_in_path(std::filesystem::path name) {
    command cmd(std::move(name));
    cmd.search_path_ = true;
    return cmd;
}

command& command::working_directory(std::filesystem::path dir) {
    working_directory_ = std::move(dir);
    return *this;
}

command& command::writable(std::filesystem::path dir) {
    writable_.push_back(std::move(dir));
    return *this;
}

command& command::arg(std::string_view text) {
    return arg_native(to_os_string(text));
}

command& command::arg_native(os_string text) {
    args_.push_back(std::move(text));
    return *this;
}

command& command::set_env(std::string_view name, std::string_view value) {
    return edit(to_os_string(name), to_os_string(value));
}

command& command::set_env_native(std::string_view name, os_string value) {
    return edit(to_os_string(name), std::move(value));
}

command& command::remove_env(std::string_view name) {
    return edit(to_os_string(name), std::nullopt);
}

command& command::edit(os_string name, std::optional<os_string> value) {
    for (env_edit& existing : edits_) {
        if (env::names_equal(existing.name, name)) {
            existing = env_edit{std::move(name), std::move(value)};
            return *this;
        }
    }
    edits_.push_back(env_edit{std::move(name), std::move(value)});
    return *this;
}

command& command::stdin_bytes(std::string bytes) {
    payload_ = std::move(bytes);
    return *this;
}

std::vector<os_string> command::child_environment(std::vector<os_string> base) const {
    std::erase_if(base, [this](const os_string& entry) {
        const os_string_view name = env::entry_name(entry);
        for (const env_edit& edit : edits_) {
            if (env::names_equal(edit.name, name)) {
                return true;
            }
        }
        return false;
    });
    for (const env_edit& edit : edits_) {
        if (edit.value) {
            os_string entry = edit.name;
            entry += os_char('=');
            entry += *edit.value;
            base.push_back(std::move(entry));
        }
    }
    return base;
}

namespace {

// One output stream being drained. Shared with its reader thread, so that a reader left to
// finish on its own after a failed wait never outlives what it writes to.
struct stream_capture {
    stream_capture(unique_handle pipe, const char* name) : pipe(std::move(pipe)), name(name) {}
    unique_handle pipe;
    const char* name;  // "standard output" or "standard error", for messages.
    byte_buffer bytes;
    // Set when keeping the stream ran out of memory: how many bytes were kept until then. The
    // rest of the stream was read and dropped.
    std::optional<std::size_t> out_of_memory_after;
    // How many bytes the reader has taken from the pipe, kept or dropped, and how many reads it
    // has begun and finished: odd while a read is under way. Together with what the pipe still
    // holds they say how far the stream had come at a given moment (see `position_now`).
    std::atomic<std::size_t> taken{0};
    std::atomic<std::uint64_t> reads{0};
    // Held across each read and its counting where the platform lets a read wait for data
    // first (`detail::await_readable`), so that no read is ever between taking bytes from the
    // pipe and counting them while `position_now` looks.
    std::mutex reading;
    // Held by the reader while it grows, fills in or clears `bytes` (never while it waits in a
    // read), so that what has arrived can be copied while the reader goes on: for a stream that
    // something out of the run's reach holds open for ever.
    std::mutex kept;

    // A copy of what has arrived so far.
    byte_buffer arrived() {
        const std::lock_guard lock(kept);
        return byte_buffer(bytes.view());
    }
};

// Reads `capture`'s pipe to its end, straight into the buffer that keeps the stream: no chunk in
// between, and growing the buffer copies nothing where pages can be remapped. Never throws,
// since it runs on a thread of its own: a read error ends the stream and counts it as empty, and
// when memory runs out, what was kept is let go and the rest is read and dropped, so the child
// never blocks on a full pipe.
void drain(stream_capture& capture) noexcept {
    // As much as one read asks for: a 1 MiB pipe (see `spawn`) may hold more, but larger reads
    // only grow the buffer in larger steps.
    constexpr std::size_t read_size = 64 * 1024;
    // Where the rest of a stream goes once memory ran out: on the heap, which the buffer just let
    // go of, since a thread's stack may be as small as the stack limit makes it; a few bytes on
    // the stack only if even that fails.
    std::unique_ptr<char[]> dropped;
    char last_resort[256];
    while (true) {
        std::span<char> room;
        if (!capture.out_of_memory_after) {
            const std::lock_guard lock(capture.kept);
            try {
                room = capture.bytes.room_for(read_size);
            } catch (const std::bad_alloc&) {
                capture.out_of_memory_after = capture.bytes.size();
                capture.bytes.clear();
                dropped.reset(new (std::nothrow) char[read_size]);
            }
        }
        if (capture.out_of_memory_after) {
            room = dropped ? std::span<char>(dropped.get(), read_size) : std::span(last_resort);
        }
        // Where the platform can wait for data without reading, the read itself never waits
        // and is counted under the lock that `position_now` takes.
        const bool waited = detail::await_readable(capture.pipe.get());
        std::unique_lock counting(capture.reading, std::defer_lock);
        if (waited) {
            counting.lock();
        }
        capture.reads.fetch_add(1);
        const std::ptrdiff_t n = detail::read_some(capture.pipe.get(), room.data(), room.size());
        if (n > 0) {
            capture.taken.fetch_add(static_cast<std::size_t>(n));
        }
        capture.reads.fetch_add(1);
        if (counting.owns_lock()) {
            counting.unlock();
        }
        if (n == 0) {
            return;
        }
        const std::lock_guard lock(capture.kept);
        if (n < 0) {
            capture.bytes.clear();
            return;
        }
        if (!capture.out_of_memory_after) {
            capture.bytes.commit(static_cast<std::size_t>(n));
        }
    }
}

// The child's input: the bytes to send and the pipe they go through, shared with the writer
// thread.
struct input_feed {
    input_feed(unique_handle pipe, std::string bytes)
        : pipe(std::move(pipe)), bytes(std::move(bytes)) {}
    unique_handle pipe;
    std::string bytes;

    void write() noexcept {
        // A failed write means the child stopped reading; that is its business.
        detail::write_all(pipe.get(), bytes);
        pipe.reset();
    }
};

// How far `capture`'s stream has come: what its reader took and what the pipe still holds.
// Where reads wait for data first (POSIX), both are read under the lock that each read and its
// counting hold, which makes the figure exact. Elsewhere (Windows, where a read of an anonymous
// pipe is the only way to wait for it) a read that has taken bytes but not yet counted them
// could be missed, so a moment when a read is under way counts only when the pipe is empty and
// the reader stays in it, which is a reader waiting for more; after 50 ms of that it is taken
// to be one. Bytes written in that moment may count as having come before it.
std::size_t position_now(stream_capture& capture) {
    if (detail::reads_await_data()) {
        const std::lock_guard lock(capture.reading);
        return capture.taken.load() + detail::bytes_unread(capture.pipe.get());
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (true) {
        const std::uint64_t before = capture.reads.load();
        const std::size_t taken = capture.taken.load();
        const std::size_t unread = detail::bytes_unread(capture.pipe.get());
        const std::uint64_t after = capture.reads.load();
        const bool settled = before == after && (before % 2 == 0 || unread == 0);
        if (settled && (before % 2 == 0 || std::chrono::steady_clock::now() >= give_up)) {
            return taken + unread;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Throws when `capture` could not keep its whole stream.
void check_complete(const stream_capture& capture) {
    if (capture.out_of_memory_after) {
        throw error(std::string("cannot keep the child's ") + capture.name +
                    ": out of memory after " + std::to_string(*capture.out_of_memory_after) +
                    " bytes were captured");
    }
}

// Whether a thread's work is done, for a wait with a deadline: a thread blocked on a pipe that a
// process out of reach holds open never ends, and cannot be joined.
class completion {
  public:
    void set() noexcept {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
    }
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] { return done_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

// Waits until `done` is set or `deadline` has passed; says whether it was set. The deadline does
// not count time this process spent stopped: once it was continued, the wait starts again.
bool await_within(completion& done, const detail::leftover_deadline& deadline) {
    while (true) {
        if (done.wait_until(deadline.at())) {
            return true;
        }
        if (deadline.passed()) {
            return false;
        }
    }
}

template <class Body>
std::jthread start_thread(const char* name, Body body) {
    try {
        return std::jthread([name, body = std::move(body)]() mutable {
            set_current_thread_name(name);
            body();
        });
    } catch (const std::system_error& e) {
        throw os_error(std::string("cannot start the ") + name + " thread", e.code());
    }
}

// An isolated child's temporary directory: private, the only place outside its writable
// directories where it may write, and gone when it has ended (`remove` never hands it to a
// failed test's kept directories).
struct scratch_directory {
    temp_dir dir;
    ~scratch_directory() { dir.remove(); }
};

// The directories where the child's environment asks for coverage profiles: GCOV_PREFIX (gcc's
// gcov, "Data File Relocation to Support Cross-Profiling") and the directory of
// LLVM_PROFILE_FILE (clang's source-based coverage). A user who set one expects the profiles
// there; an isolated child that could not write them would lose them with only a line on its
// standard error. Made if missing, so that they can be kept writable; relative ones are taken
// from where the child starts.
std::vector<std::filesystem::path> profile_directories(const detail::spawn_request& request) {
    std::vector<std::filesystem::path> dirs;
    const std::filesystem::path start = request.working_directory
                                            ? std::filesystem::path(*request.working_directory)
                                            : std::filesystem::current_path();
    for (const os_string& entry : request.environment) {
        const os_string_view name = env::entry_name(entry);
        if (name.size() + 1 >= entry.size()) {
            continue;
        }
        const std::filesystem::path value(entry.substr(name.size() + 1));
        std::filesystem::path dir;
        if (env::names_equal(name, to_os_string("GCOV_PREFIX"))) {
            dir = value;
        } else if (env::names_equal(name, to_os_string("LLVM_PROFILE_FILE"))) {
            dir = value.parent_path();
        }
        if (dir.empty()) {
            continue;
        }
        dir = start / dir;
        std::filesystem::create_directories(dir);
        dirs.push_back(std::move(dir));
    }
    return dirs;
}

// Makes `request` start its child isolated, where it may write only to `writable`, to the
// directories it was asked to write coverage profiles to and to `scratch`, which becomes its
// TMPDIR.
void isolate(detail::spawn_request& request, const std::vector<std::filesystem::path>& writable,
             const std::filesystem::path& scratch) {
    request.isolated = true;
    for (const std::filesystem::path& dir : writable) {
        request.writable.push_back(std::filesystem::absolute(dir).native());
    }
    for (const std::filesystem::path& dir : profile_directories(request)) {
        request.writable.push_back(dir.native());
    }
    request.writable.push_back(scratch.native());
    const os_string tmpdir_name = to_os_string("TMPDIR");
    std::erase_if(request.environment, [&](const os_string& entry) {
        return env::names_equal(env::entry_name(entry), tmpdir_name);
    });
    request.environment.push_back(tmpdir_name + os_char('=') + scratch.native());
}

// A started child run to its end: a writer thread feeds its input and two reader threads drain
// its outputs while it runs.
class child_run {
  public:
    // Takes the child's pipes and starts the threads that move its bytes: the input's when there
    // is a payload, otherwise the input is closed empty at once.
    child_run(detail::child_process child, const std::optional<std::string>& payload);

    // Waits for the child, ends what it left running, and returns what it left behind once the
    // streams are read to their end. Throws as `command::run` says.
    captured_output finish();

  private:
    // Leaves the threads to finish on their own, for when the pipes may never see their end.
    void let_go();

    // Waits until both output streams have ended, for at most `held_output_limit()` from now;
    // when one has not, says which, and what holds them, having first frozen what the child
    // left where its control group allows (which waits within the bound on ending leftovers).
    std::optional<held_streams> await_streams();

    // Ends what the ended child left running and says what that was, or throws when some of it
    // outran the killing, or still holds the pipes after the time that ending it may take.
    ended_processes end_what_it_left();

    void join();

    std::shared_ptr<stream_capture> out_;
    std::shared_ptr<stream_capture> err_;
    // The writer owns the input pipe and its bytes, as the readers own theirs, so that a thread
    // left to finish on its own never outlives what it uses.
    std::shared_ptr<input_feed> feed_;
    // Each thread says when it is done, for the case where the run cannot see what the child
    // left running.
    std::shared_ptr<std::array<completion, 3>> done_;
    std::jthread out_reader_;
    std::jthread err_reader_;
    std::jthread writer_;
    // Declared after the threads, so that, when the run is left by an exception, the child and
    // what it left behind are killed before the threads already started are joined: the readers
    // then see the end of their streams, and the writer a broken pipe.
    detail::child_process child_;
    // How the child ended, once it has been collected.
    std::optional<exit_status> status_;
    // Why the output streams were given up, when something out of reach held them after the
    // ending of what the child left: the capture then holds what had arrived.
    std::string out_of_reach_;
};

child_run::child_run(detail::child_process child, const std::optional<std::string>& payload)
    : out_(std::make_shared<stream_capture>(std::move(child.out), "standard output")),
      err_(std::make_shared<stream_capture>(std::move(child.err), "standard error")),
      feed_(std::make_shared<input_feed>(std::move(child.in), payload.value_or(""))),
      done_(std::make_shared<std::array<completion, 3>>()),
      child_(std::move(child)) {
    // Both outputs drain while the child runs, so it never blocks on a full pipe however much it
    // writes, and the writer runs apart from the readers, so delivering the input never waits on
    // the child's output.
    out_reader_ = start_thread("stdout reader", [out = out_, done = done_] {
        drain(*out);
        (*done)[0].set();
    });
    err_reader_ = start_thread("stderr reader", [err = err_, done = done_] {
        drain(*err);
        (*done)[1].set();
    });
    if (payload) {
        writer_ = start_thread("stdin writer", [feed = feed_, done = done_] {
            feed->write();
            (*done)[2].set();
        });
    } else {
        feed_->pipe.reset();
        (*done_)[2].set();
    }
}

void child_run::let_go() {
    out_reader_.detach();
    err_reader_.detach();
    if (writer_.joinable()) {
        writer_.detach();
    }
}

std::optional<held_streams> child_run::await_streams() {
    const std::chrono::milliseconds limit = held_output_limit();
    const detail::leftover_deadline deadline(limit);
    bool out_ended = await_within((*done_)[0], deadline);
    bool err_ended = await_within((*done_)[1], deadline);
    if (out_ended && err_ended) {
        return std::nullopt;
    }
    // What the child left is frozen before its holders are looked for, where its control group
    // allows: a storm of processes would otherwise take the processors from the search, and
    // change the holders under it. The freezing stays until they are killed.
    child_.freeze_contained(detail::leftover_deadline(detail::leftover_time_limit));
    std::vector<native_handle> pipes;
    if (!out_ended) {
        pipes.push_back(out_->pipe.get());
    }
    if (!err_ended) {
        pipes.push_back(err_->pipe.get());
    }
    std::vector<process_description> holders;
    try {
        holders = detail::holders_of(child_.identity(), pipes);
    } catch (const std::exception&) {
        // Naming the holders needs memory; the report then names none.
    }
    // The verdict is the streams', not the clock's: a stream whose writers let go by now (while
    // the holders were looked for, or while a busy machine kept its reader from reading the end)
    // is whole. Judged by the pipe itself, which says so whether or not its reader has run since.
    out_ended = out_ended || (*done_)[0].wait_until(std::chrono::steady_clock::now()) ||
                detail::writers_gone(out_->pipe.get());
    err_ended = err_ended || (*done_)[1].wait_until(std::chrono::steady_clock::now()) ||
                detail::writers_gone(err_->pipe.get());
    if (out_ended && err_ended) {
        return std::nullopt;
    }
    return held_streams{!out_ended, !err_ended, limit, std::move(holders), {}};
}

ended_processes child_run::end_what_it_left() {
    // What is in the child's control group, if it has one, is all of what it left but what it
    // started before it was enclosed: named and killed at once, however fast it forks. What the
    // child left in its process group is then stopped at once, so that the sweep of orphans
    // finds all of it, names it and kills it; the group is killed for good measure, and a second
    // sweep takes what came back to this process from the group's members. With a control
    // group, the sweeps find little more than the dead to reap. One tally goes through them all,
    // so that a process that more than one of them meets is named and counted once, and a
    // failure to list or end what was left is said rather than taken for nothing left.
    //
    // A child born in its control group that left nothing in it (the common case) costs that one
    // look at the group, and the sweep after the collection, which asks the system once whether
    // this process has any child left: no process group is stopped or killed, nothing listed.
    detail::leftover_tally tally;
    const bool emptied =
        child_.end_contained(detail::leftover_deadline(detail::leftover_time_limit), tally);
    detail::leftover_report left;
    if (!child_.left_nothing()) {
        child_.hold_group();
        left = detail::end_leftovers(tally);
        child_.end_group(tally);
    }
    // A status that cannot be collected fails the run, once what the child left is ended too.
    std::exception_ptr uncollected;
    try {
        status_ = child_.collect();
    } catch (...) {
        uncollected = std::current_exception();
    }
    detail::leftover_report rest = detail::end_leftovers(tally);
    left.survivors.insert(left.survivors.end(), rest.survivors.begin(), rest.survivors.end());
    left.unseen = left.unseen || rest.unseen;
    if (!left.survivors.empty() || !emptied) {
        // What outran the killing may hold the pipes for ever.
        let_go();
        std::string ids;
        for (const detail::native_process survivor : left.survivors) {
            ids += ' ' + detail::process_id_text(survivor);
        }
        if (!emptied) {
            throw error(
                "cannot end what the child left running: its control group still had "
                "members after " +
                std::to_string(detail::leftover_time_limit.count()) + " s");
        }
        throw error(
            "cannot end what the child left running: " + std::to_string(left.survivors.size()) +
            " processes were still there after " +
            std::to_string(detail::leftover_time_limit.count()) + " s (process ids" + ids + ")");
    }
    // Everything found is dead now. What holds the pipes all the same is out of reach (outside
    // the process group where the run cannot see its orphans, or handed a descriptor): the
    // streams get as long to end as the ending of leftovers may take, and are then given up,
    // with what had arrived (see `finish`). An input that nobody reads is simply let go.
    const detail::leftover_deadline deadline(detail::leftover_time_limit);
    if (!await_within((*done_)[0], deadline) || !await_within((*done_)[1], deadline)) {
        let_go();
        out_of_reach_ = left.unseen ? "this process cannot see its children to end it"
                                    : "this process cannot reach what holds them";
    } else if (!await_within((*done_)[2], deadline)) {
        writer_.detach();
    }
    if (uncollected) {
        std::rethrow_exception(uncollected);
    }
    if (child_.moved_this_process()) {
        // The run never freezes, kills or waits on a group that holds itself: it moved itself
        // back to its own group where it could, and left the hook's group alone where it could
        // not. Either way the hook did what no hook may, and its test fails.
        throw error(std::string("the hook moved the test process into its control group (it "
                                "wrote the test process's id to the group's cgroup.procs); ") +
                    (child_.kept_this_process()
                         ? "the test process could not move itself out again, and left the "
                           "hook's group and what is in it alone"
                         : "the test process moved itself back out before it ended what the "
                           "hook left"));
    }
    return tally.take();
}

void child_run::join() {
    if (writer_.joinable()) {
        writer_.join();
    }
    out_reader_.join();
    err_reader_.join();
}

captured_output child_run::finish() {
    // The child is waited for before the writer: what it left running may hold its input open
    // without reading, and only ending that ends a write blocked on a full pipe.
    std::optional<int> stopped;
    try {
        stopped = child_.await_end();
    } catch (...) {
        // Without a known end of the child its pipes may never see their end; the threads keep
        // what they use alive themselves and finish on their own.
        let_go();
        throw;
    }
    // What the child left running may still write to its streams, and what it writes counts, as
    // it would for a reader of the output to its end; so the streams are read on until they end,
    // or until they have been held open for as long as they may be. A child that stopped was
    // killed by the run, and what it left is ended at once.
    std::optional<held_streams> held;
    std::size_t out_at_exit = SIZE_MAX;
    std::size_t err_at_exit = SIZE_MAX;
    if (!stopped) {
        out_at_exit = position_now(*out_);
        err_at_exit = position_now(*err_);
        held = await_streams();
    }
    // Only then does what it left running go: a background process, a daemon that left its
    // session. Ending it also ends the streams that it still held.
    ended_processes left = end_what_it_left();
    if (!out_of_reach_.empty()) {
        // The readers still read on, on their own; what they had kept is copied. The streams were
        // held when the limit passed (otherwise they would have ended), which the capture says.
        const std::string why =
            "what the child left running still holds its standard streams after " +
            std::to_string(detail::leftover_time_limit.count()) + " s, and " + out_of_reach_;
        if (stopped || !held || !status_) {
            throw error(why);
        }
        held->out_of_reach = why;
        captured_output output{*status_, out_->arrived(), err_->arrived(), std::move(held),
                               std::move(left)};
        output.out_at_exit = std::min(out_at_exit, output.out.size());
        output.err_at_exit = std::min(err_at_exit, output.err.size());
        return output;
    }
    join();
    if (stopped) {
        throw error("the child was stopped by " + interrupt_watch::describe(*stopped) +
                    " and then killed, since nothing would ever have continued it");
    }
    check_complete(*out_);
    check_complete(*err_);
    captured_output output{*status_, std::move(out_->bytes), std::move(err_->bytes),
                           std::move(held), std::move(left)};
    output.out_at_exit = std::min(out_at_exit, output.out.size());
    output.err_at_exit = std::min(err_at_exit, output.err.size());
    return output;
}

// The settings for the children that `command` starts, one place for all of them (isolation
// has its own, with its probe, in isolation.cpp).
std::atomic<std::int64_t> held_output_milliseconds{5000};
std::atomic<bool> sessions_of_their_own{false};
std::atomic<bool> control_groups_wanted{true};

}  // namespace

void own_sessions_for_children(bool own) noexcept {
    sessions_of_their_own = own;
}

bool own_sessions_for_children() noexcept {
    return sessions_of_their_own;
}

void use_control_groups(bool use) noexcept {
    control_groups_wanted = use;
}

bool use_control_groups() noexcept {
    return control_groups_wanted;
}

void held_output_limit(std::chrono::milliseconds limit) noexcept {
    held_output_milliseconds = limit.count();
}

std::chrono::milliseconds held_output_limit() noexcept {
    return std::chrono::milliseconds(held_output_milliseconds.load());
}

captured_output command::run() const {
    detail::spawn_request request;
    request.search_path = search_path_;
    // The child may start elsewhere, but a relative program path means one from here.
    request.program = working_directory_ && !search_path_
                          ? std::filesystem::absolute(program_).native()
                          : program_.native();
    request.args = args_;
    request.environment = child_environment(env::snapshot());
    if (working_directory_) {
        request.working_directory = working_directory_->native();
    }
    scratch_directory scratch;
    if (children_isolated()) {
        scratch.dir = temp_dir::create();
        isolate(request, writable_, scratch.dir.path());
    }
    child_run running(detail::spawn_registered(request), payload_);
    return running.finish();
}

}  // namespace testkit
