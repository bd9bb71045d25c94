#include "testkit/os/process.hpp"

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

// Every child from its start until just before it is reaped, so that an interruption of the run
// can end them all; and whether new ones may still start.
struct child_registry {
    std::mutex mutex;
    std::vector<std::pair<detail::native_process, bool>> live;  // With: in a group of its own.
    bool interrupted = false;
    bool own_groups = false;
};

child_registry& registry() {
    static child_registry instance;
    return instance;
}

void forget(detail::native_process process) noexcept {
    child_registry& children = registry();
    const std::lock_guard lock(children.mutex);
    std::erase_if(children.live, [&](const auto& entry) { return entry.first == process; });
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
    request.own_process_group = children.own_groups;
    // Room first: once the child runs, registering it must not fail.
    children.live.reserve(children.live.size() + 1);
    detail::child_process child = detail::spawn(request);
    children.live.emplace_back(child.native(), request.own_process_group);
    return child;
}

}  // namespace

namespace detail {

child_process::child_process(native_process process, bool own_group, unique_handle in,
                             unique_handle out, unique_handle err) noexcept
    : in(std::move(in)),
      out(std::move(out)),
      err(std::move(err)),
      process_(process),
      own_group_(own_group) {}

child_process::child_process(child_process&& other) noexcept
    : in(std::move(other.in)),
      out(std::move(other.out)),
      err(std::move(other.err)),
      process_(std::exchange(other.process_, no_process)),
      own_group_(other.own_group_) {}

child_process::~child_process() {
    terminate();
}

exit_status child_process::wait() {
    await_exit(process_);
    forget(process_);
    return reap(std::exchange(process_, no_process));
}

void child_process::terminate() noexcept {
    if (process_ != no_process) {
        kill_tree(process_, own_group_);
        forget(process_);
        reap(std::exchange(process_, no_process));
    }
}

}  // namespace detail

void interrupt_children() noexcept {
    child_registry& children = registry();
    const std::lock_guard lock(children.mutex);
    children.interrupted = true;
    for (const auto& [process, own_group] : children.live) {
        detail::kill_tree(process, own_group);
    }
}

void own_process_groups_for_children(bool own) noexcept {
    child_registry& children = registry();
    const std::lock_guard lock(children.mutex);
    children.own_groups = own;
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
    // Linux's default pipe capacity: one read never brings more.
    constexpr std::size_t read_size = 64 * 1024;
    // Where the rest of a stream goes once memory ran out; on the reader's own stack, so that
    // dropping needs no allocation that could fail.
    char dropped[read_size];
    while (true) {
        std::span<char> room(dropped, read_size);
        if (!capture.out_of_memory_after) {
            try {
                room = capture.bytes.room_for(read_size);
            } catch (const std::bad_alloc&) {
                capture.out_of_memory_after = capture.bytes.size();
                capture.bytes.clear();
            }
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

// Kills and reaps the child if the run is left by an exception before the wait, so that the
// reader threads, which are joined after this guard is gone, see the end of their streams.
class abandon_guard {
  public:
    explicit abandon_guard(detail::child_process& child) noexcept : child_(&child) {}
    abandon_guard(const abandon_guard&) = delete;
    abandon_guard& operator=(const abandon_guard&) = delete;
    ~abandon_guard() {
        if (child_ != nullptr) {
            child_->in.reset();
            child_->terminate();
        }
    }
    void dismiss() noexcept { child_ = nullptr; }

  private:
    detail::child_process* child_;
};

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
    // Declared in this order so that, when a thread cannot be started, the guard kills the child
    // before the readers already started are joined: they then see the end of their streams.
    std::jthread out_reader;
    std::jthread err_reader;
    abandon_guard guard(child);
    std::jthread writer;

    // Both outputs drain while the child runs, so it never blocks on a full pipe however much it
    // writes, and the writer runs apart from the readers, so delivering the input never waits on
    // the child's output.
    out_reader = start_thread("stdout reader", [out] { drain(*out); });
    err_reader = start_thread("stderr reader", [err] { drain(*err); });
    if (payload_) {
        writer = start_thread("stdin writer", [&in = child.in, &bytes = *payload_] {
            // A failed write means the child stopped reading; that is its business.
            detail::write_all(in.get(), bytes);
            in.reset();
        });
    } else {
        child.in.reset();
    }

    if (writer.joinable()) {
        writer.join();
    }
    exit_status status = exit_status::from_code(0);
    try {
        status = child.wait();
    } catch (...) {
        // Without a known end of the child the readers may never see the end of their streams;
        // they keep their buffers alive themselves and finish on their own.
        out_reader.detach();
        err_reader.detach();
        throw;
    }
    guard.dismiss();
    out_reader.join();
    err_reader.join();
    check_complete(*out);
    check_complete(*err);
    return captured_output{status, std::move(out->bytes), std::move(err->bytes)};
}

}  // namespace testkit
