#pragma once

// The platform half of `command::run`: starting a child with its standard streams on pipes,
// moving bytes through the pipes, waiting for the child and killing it, each platform's in
// `process_<platform>.cpp`. What the run does with a started child until it is collected, and the
// ending of what it left running, is containment.hpp's; `process.cpp` builds the run from plain
// data, so this half knows nothing of the `command` builder.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/os/ended_processes.hpp"
#include "testkit/os/exit_status.hpp"
#include "testkit/os/handle.hpp"
#include "testkit/os/native_process.hpp"
#include "testkit/os/os_string.hpp"

namespace testkit::detail {

// Everything a start needs, already decided.
struct spawn_request {
    os_string program;
    std::vector<os_string> args;         // After the program name.
    std::vector<os_string> environment;  // The child's whole environment, `NAME=VALUE` entries.
    // Look a bare program name up in PATH, as a shell does. Otherwise `program` is started as
    // the path it is, a relative one from the current directory.
    bool search_path = false;
    // Where the child starts; nothing: in the current directory.
    std::optional<os_string> working_directory;
    // POSIX: start the child as the leader of a session of its own, and so of a process group of
    // its own and without a controlling terminal.
    bool own_session = false;
    // Start it in namespaces of its own (Linux; see isolation.hpp), where only `writable` may be
    // written to.
    bool isolated = false;
    std::vector<os_string> writable;
    // Linux: the directory of the control group that the child is to be born in (see
    // control_group.hpp), or `invalid_handle` for none. Where the child cannot be born there,
    // `spawn` starts it where this process is, and says so in `spawned_child::born_in_group`.
    native_handle cgroup = invalid_handle;
};

// What the system needs to reach a child and everything it started: its process (id or
// handle), whether it leads a session of its own (POSIX), and the job object that holds it and
// its descendants (Windows; `invalid_handle` elsewhere, or where the child could not be put in
// one). Plain data, copied into the registry of live children; `child_process`
// (containment.hpp) owns the handles.
struct child_identity {
    native_process process = no_process;
    bool own_session = false;
    native_handle job = invalid_handle;
    // The directory of the child's control group (Linux; see control_group.hpp), or
    // `invalid_handle` where it has none.
    native_handle cgroup = invalid_handle;
};

// The three pipes of a child's standard streams, both ends of each, while `spawn` starts it: the
// child gets copies of its ends, and the parent keeps the others in the `child_process`. The
// child's ends close when this goes, after the start: until they do, the readers would never see
// the end of their streams.
struct standard_pipes {
    unique_handle stdin_read;
    unique_handle stdin_write;
    unique_handle stdout_read;
    unique_handle stdout_write;
    unique_handle stderr_read;
    unique_handle stderr_write;
};

// A child as `spawn` started it: its process, whether it leads a session of its own, the job
// that holds it (Windows), and the parent's ends of its three pipes. Plain data with owners of
// the handles; containment.hpp's `child_process` takes it over at once.
struct spawned_child {
    native_process process = no_process;
    bool own_session = false;
    unique_handle job;
    // Whether it was born in `spawn_request::cgroup`, so that nothing it forked is outside it.
    bool born_in_group = false;
    unique_handle in;
    unique_handle out;
    unique_handle err;
};

// The primitives under containment.hpp's `child_process`, in process_<platform>.cpp.

// Kills the child with its process group (POSIX, when it leads a session of its own) or its job
// (Windows).
void kill_tree(const child_identity& child) noexcept;

// Stops what the child leads in its process group (POSIX, when it leads a session of its own),
// all at once; nothing on Windows.
void stop_tree(const child_identity& child) noexcept;

// What is still running in the child's job (Windows); nothing on POSIX, where the sweep of
// orphans names what it ends.
ended_processes describe_tree(const child_identity& child);

// Waits until the child has ended, without reaping it. On POSIX a child that stops instead is
// killed, and the signal that stopped it is returned.
std::optional<int> await_exit(native_process process);

// Collects the ended child's status and releases it. Throws `os_error` when the system has none
// (POSIX: another wait took it first), which must never read as any status.
exit_status reap(native_process process);

// The platform's start and pipes, in process_<platform>.cpp.

// Starts `request` with its standard streams on new pipes. Throws `os_error` when it cannot be
// started.
spawned_child spawn(const spawn_request& request);

// Reads what the pipe has, at most `size` bytes, waiting for at least one. Returns how many were
// read, 0 at the end of the stream, or -1 when the read failed.
std::ptrdiff_t read_some(native_handle pipe, char* buffer, std::size_t size) noexcept;

// Waits until the pipe has bytes to read or its writers have all gone, so that the next read
// does not wait, and says so (POSIX, by poll); where the system has no such wait for a pipe
// (Windows' anonymous pipes), returns false at once, and a read waits itself.
bool await_readable(native_handle pipe) noexcept;

// Whether `await_readable` waits on this platform.
bool reads_await_data() noexcept;

// Whether every writer of the pipe has closed its end, so that its reader sees the end of the
// stream once it has read what is left: the pipe's own state, whether or not a reader thread has
// got round to reading it. False while a writer may still write, and where the system cannot
// tell (Windows, while bytes are left unread).
bool writers_gone(native_handle pipe) noexcept;

// How many bytes the pipe holds that no read has taken yet; 0 where the system cannot tell.
std::size_t bytes_unread(native_handle pipe) noexcept;

// Writes all of `bytes` to a pipe, continuing after short writes and interruptions. Returns false
// when the reader has gone or another error stopped the write.
bool write_all(native_handle pipe, std::string_view bytes) noexcept;

}  // namespace testkit::detail
