#pragma once

// The platform half of `command::run`: pipes and the raw child process. Each platform
// implements these in its own file; `process.cpp` builds the run on top of them.

#include <string>
#include <string_view>

#include "testkit/process.hpp"

namespace testkit::detail {

#ifdef _WIN32
using native_handle = void*;
inline constexpr native_handle invalid_handle = nullptr;
#else
using native_handle = int;
inline constexpr native_handle invalid_handle = -1;
#endif

// One end of a pipe, owned. Move-only; an empty end holds `invalid_handle`.
class pipe_end {
  public:
    pipe_end() noexcept = default;
    explicit pipe_end(native_handle handle) noexcept : handle_(handle) {}
    pipe_end(pipe_end&& other) noexcept : handle_(other.release()) {}
    pipe_end& operator=(pipe_end&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }
    pipe_end(const pipe_end&) = delete;
    pipe_end& operator=(const pipe_end&) = delete;
    ~pipe_end() { close(); }

    native_handle get() const noexcept { return handle_; }
    native_handle release() noexcept {
        const native_handle handle = handle_;
        handle_ = invalid_handle;
        return handle;
    }
    void close() noexcept;

    // Reads until the end of the stream. A read error ends the stream and loses what was read,
    // so that a failed stream counts as empty.
    std::string read_to_end();

    // Writes all of `bytes`, continuing after short writes and interruptions. Returns false when
    // the reader has gone or another error stopped the write.
    bool write_all(std::string_view bytes) noexcept;

  private:
    native_handle handle_ = invalid_handle;
};

// A started child with the parent's ends of its three pipes.
class child_process {
  public:
    child_process() = default;
    child_process(child_process&& other) noexcept;
    child_process& operator=(child_process&&) = delete;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // A child that was never waited for is killed and reaped, so that an error between the
    // start and the wait leaves no process behind.
    ~child_process();

    // Waits without a time limit. Throws `os_error` when the wait itself fails.
    exit_status wait();

    // Kills and reaps a child that was not waited for yet; does nothing otherwise.
    void terminate() noexcept;

    pipe_end in;
    pipe_end out;
    pipe_end err;

#ifdef _WIN32
    void* process = nullptr;
#else
    int pid = -1;
#endif
};

// Starts `cmd` with its standard streams on new pipes, in the environment of the own process
// with the command's edits applied. Throws `os_error` when it cannot be started.
child_process spawn(const command& cmd);

}  // namespace testkit::detail
