#include "testkit/os/process.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "testkit/os/env.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/interrupt.hpp"
#include "testkit/os/process_platform.hpp"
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

// Every child from its start until it is collected, so that an interruption of the run can end
// them all with what they left behind; and whether new ones may still start.
struct child_registry {
    struct entry {
        detail::child_identity child;
        bool running = true;  // Until it is seen to have ended.
    };
    std::mutex mutex;
    std::vector<entry> live;
    bool interrupted = false;
    bool own_sessions = false;
    // Held by whoever kills or reaps orphans, so that no orphan is signalled after another
    // thread has reaped it and its id may have gone to another process. Taken before `mutex`.
    std::mutex orphans;
};

child_registry& registry() {
    static child_registry instance;
    return instance;
}

void forget(detail::native_process process) noexcept {
    child_registry& children = registry();
    const std::lock_guard lock(children.mutex);
    std::erase_if(children.live, [&](const auto& entry) { return entry.child.process == process; });
}

void mark_ended(detail::native_process process) noexcept {
    child_registry& children = registry();
    const std::lock_guard lock(children.mutex);
    for (child_registry::entry& entry : children.live) {
        if (entry.child.process == process) {
            entry.running = false;
        }
    }
}

// Kills and reaps every child of this process that `command` did not start: the orphans that
// came back to it from what its children left behind, and what those left in turn, generation
// by generation, since each orphan's own orphans come back when it dies. The reap waits for each
// death, so that the next round sees them. While another child still runs, its leftovers cannot
// be told from the ended child's, so the sweep waits for whichever child ends last.
void sweep_orphans() noexcept {
    child_registry& children = registry();
    try {
        const std::lock_guard sweeping(children.orphans);
        while (true) {
            std::vector<detail::native_process> killed;
            {
                // Under the registry's lock a child can neither start nor be collected, so
                // every child listed but not registered is an orphan.
                const std::lock_guard lock(children.mutex);
                if (std::ranges::any_of(children.live, &child_registry::entry::running)) {
                    return;
                }
                for (const detail::native_process process : detail::own_children()) {
                    if (std::ranges::none_of(children.live, [&](const auto& entry) {
                            return entry.child.process == process;
                        })) {
                        detail::kill_orphan(process);
                        killed.push_back(process);
                    }
                }
            }
            if (killed.empty()) {
                return;
            }
            for (const detail::native_process process : killed) {
                detail::reap_orphan(process);
            }
        }
    } catch (const std::exception&) {
        // Listing the children needs memory; without it the orphans wait for the next sweep.
    }
}

// Starts `request` and registers the child, under the registry's lock, so that an interruption
// either sees the child or keeps it from starting.
detail::child_process spawn_registered(detail::spawn_request& request) {
    child_registry& children = registry();
    const std::lock_guard lock(children.mutex);
    if (children.interrupted) {
        throw error("cannot start " + quote(to_utf8_lossy(request.program)) +
                    ": the run was interrupted");
    }
    request.own_session = children.own_sessions;
    // Room first: once the child runs, registering it must not fail.
    children.live.reserve(children.live.size() + 1);
    detail::child_process child = detail::spawn(request);
    children.live.push_back({child.identity(), true});
    return child;
}

}  // namespace

namespace detail {

child_process::child_process(native_process process, bool own_session, unique_handle job,
                             unique_handle in, unique_handle out, unique_handle err) noexcept
    : in(std::move(in)),
      out(std::move(out)),
      err(std::move(err)),
      identity_{process, own_session, job.get()},
      job_(std::move(job)) {}

child_process::child_process(child_process&& other) noexcept
    : in(std::move(other.in)),
      out(std::move(other.out)),
      err(std::move(other.err)),
      identity_(std::exchange(other.identity_, child_identity{})),
      job_(std::move(other.job_)) {}

child_process::~child_process() {
    terminate();
}

std::optional<int> child_process::await_end() {
    try {
        const std::optional<int> stopped = await_exit(identity_.process);
        mark_ended(identity_.process);
        return stopped;
    } catch (...) {
        // The system no longer knows the child (a SIGCHLD ignored makes it reap children
        // itself): its id may already be another process's, so it is never signalled again.
        forget(identity_.process);
        identity_ = child_identity{};
        throw;
    }
}

void child_process::end_leftovers() noexcept {
    if (identity_.process == no_process) {
        return;
    }
    // The child has ended but is not reaped, so its process group, session and job are still
    // its own: nothing else can be reached through them.
    kill_tree(identity_);
    sweep_orphans();
}

exit_status child_process::collect() noexcept {
    forget(identity_.process);
    const exit_status status = reap(identity_.process);
    identity_ = child_identity{};
    return status;
}

void child_process::terminate() noexcept {
    if (identity_.process == no_process) {
        return;
    }
    kill_tree(identity_);
    try {
        await_end();
    } catch (...) {
        return;  // Gone already, and forgotten.
    }
    end_leftovers();
    collect();
}

}  // namespace detail

void interrupt_children() noexcept {
    child_registry& children = registry();
    // Whoever holds this lock reaps orphans, so only its holder may signal them: an orphan that
    // a sweep reaped meanwhile may have given its id to a stranger. A sweep under way kills
    // them itself.
    std::unique_lock sweeping(children.orphans, std::try_to_lock);
    {
        const std::lock_guard lock(children.mutex);
        children.interrupted = true;
        for (const child_registry::entry& entry : children.live) {
            detail::kill_tree(entry.child);
        }
    }
    // Everything below this process dies here too, not only when the sweep of orphans reaches
    // it as its run ends: a second signal may end the process before that, and whatever is still
    // alive then lives on. That includes what has not come back to this process yet, such as a
    // daemon whose parent is still on its way out. Killing a process that is forking cancels the
    // fork (a fatal signal pending), so the rounds end; they are bounded all the same, with a
    // pause for the killed to die. They are only killed here; the sweep reaps them.
    constexpr int max_rounds = 100;
    try {
        for (int round = 0; round < max_rounds; ++round) {
            const std::vector<detail::descendant> living = detail::living_descendants();
            bool killed = false;
            {
                // Under the registry's lock a registered child is not collected, and kill_tree
                // above reached it; an own child that is not registered is an orphan.
                const std::lock_guard lock(children.mutex);
                for (const detail::descendant& found : living) {
                    if (found.own_child &&
                        (!sweeping.owns_lock() ||
                         std::ranges::any_of(children.live, [&](const auto& entry) {
                             return entry.child.process == found.process;
                         }))) {
                        continue;
                    }
                    detail::kill_orphan(found.process);
                    killed = true;
                }
            }
            if (!killed) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (const std::exception&) {
        // Without memory to list them, what is left waits for the sweep.
    }
}

void own_sessions_for_children(bool own) noexcept {
    child_registry& children = registry();
    const std::lock_guard lock(children.mutex);
    children.own_sessions = own;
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
        const std::ptrdiff_t n = detail::read_some(capture.pipe.get(), room.data(), room.size());
        if (n == 0) {
            return;
        }
        if (n < 0) {
            capture.bytes.clear();
            return;
        }
        if (!capture.out_of_memory_after) {
            capture.bytes.commit(static_cast<std::size_t>(n));
        }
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

}  // namespace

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
    detail::child_process child = spawn_registered(request);

    auto out = std::make_shared<stream_capture>(std::move(child.out), "standard output");
    auto err = std::make_shared<stream_capture>(std::move(child.err), "standard error");
    // Declared before the child's owner is moved in, so that, when the run is left by an
    // exception, the child and what it left behind are killed before the readers already started
    // are joined: they then see the end of their streams.
    std::jthread out_reader;
    std::jthread err_reader;
    detail::child_process owned = std::move(child);
    std::jthread writer;

    // Both outputs drain while the child runs, so it never blocks on a full pipe however much it
    // writes, and the writer runs apart from the readers, so delivering the input never waits on
    // the child's output.
    out_reader = start_thread("stdout reader", [out] { drain(*out); });
    err_reader = start_thread("stderr reader", [err] { drain(*err); });
    if (payload_) {
        writer = start_thread("stdin writer", [&in = owned.in, &bytes = *payload_] {
            // A failed write means the child stopped reading; that is its business.
            detail::write_all(in.get(), bytes);
            in.reset();
        });
    } else {
        owned.in.reset();
    }

    if (writer.joinable()) {
        writer.join();
    }
    std::optional<int> stopped;
    try {
        stopped = owned.await_end();
    } catch (...) {
        // Without a known end of the child the readers may never see the end of their streams;
        // they keep their buffers alive themselves and finish on their own.
        out_reader.detach();
        err_reader.detach();
        throw;
    }
    // Whatever the child left running would keep its output pipes open and outlive the run: a
    // background process, a daemon that left its session. It goes before the streams are read to
    // their end, which then comes as soon as the readers have taken what was written.
    owned.end_leftovers();
    out_reader.join();
    err_reader.join();
    const exit_status status = owned.collect();
    if (stopped) {
        throw error("the child was stopped by " + interrupt_watch::describe(*stopped) +
                    " and then killed, since nothing would ever have continued it");
    }
    check_complete(*out);
    check_complete(*err);
    return captured_output{status, std::move(out->bytes), std::move(err->bytes)};
}

}  // namespace testkit
