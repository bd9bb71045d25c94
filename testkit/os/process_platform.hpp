#pragma once

// The platform half of `command::run`: starting a child with its standard streams on pipes,
// moving bytes through the pipes, waiting for the child and killing it. Each platform implements
// these in `process_<platform>.cpp`; `process.cpp` builds the run on top of them from plain data,
// so this half knows nothing of the `command` builder.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/os/handle.hpp"
#include "testkit/os/os_string.hpp"
#include "testkit/os/process.hpp"

namespace testkit::detail {

// A started child as the system knows it: its process id on POSIX, its process handle on
// Windows.
#ifdef _WIN32
using native_process = void*;
inline constexpr native_process no_process = nullptr;
#else
using native_process = int;
inline constexpr native_process no_process = -1;
#endif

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
    // POSIX: start the child as the leader of a process group of its own.
    bool own_process_group = false;
};

// A started child with the parent's ends of its three pipes.
//
// Move-only. A child that was never waited for is killed and reaped when its owner goes, so
// that an error between the start and the wait leaves no process behind. Every child is known to
// the registry of live children from its start until just before it is reaped, so that
// `interrupt_children` can reach it.
class child_process {
  public:
    child_process() noexcept = default;
    child_process(native_process process, bool own_group, unique_handle in, unique_handle out,
                  unique_handle err) noexcept;
    child_process(child_process&& other) noexcept;
    child_process& operator=(child_process&&) = delete;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process();

    // Waits without a time limit. Throws `os_error` when the wait itself fails.
    exit_status wait();

    // Kills and reaps a child that was not waited for yet; does nothing otherwise.
    void terminate() noexcept;

    native_process native() const noexcept { return process_; }

    unique_handle in;
    unique_handle out;
    unique_handle err;

  private:
    native_process process_ = no_process;
    bool own_group_ = false;
};

// The platform's primitives under `child_process`. `kill_tree` kills the child (and, with
// `own_group`, its process group); `await_exit` waits until it has ended without reaping it, so
// that its id stays its own; `reap` collects its status and releases it.
void kill_tree(native_process process, bool own_group) noexcept;
void await_exit(native_process process);
exit_status reap(native_process process) noexcept;

// Starts `request` with its standard streams on new pipes. Throws `os_error` when it cannot be
// started.
child_process spawn(const spawn_request& request);

// Reads what the pipe has, at most `size` bytes, waiting for at least one. Returns how many were
// read, 0 at the end of the stream, or -1 when the read failed.
std::ptrdiff_t read_some(native_handle pipe, char* buffer, std::size_t size) noexcept;

// Writes all of `bytes` to a pipe, continuing after short writes and interruptions. Returns false
// when the reader has gone or another error stopped the write.
bool write_all(native_handle pipe, std::string_view bytes) noexcept;

}  // namespace testkit::detail
