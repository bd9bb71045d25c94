#pragma once

#include <cstddef>
#include <ctime>

// The small things the run asks of the system once or twice, each a call or two on either
// platform and no concept of its own: the standard streams, the stack size of new threads, the
// local time.
namespace testkit {

// Whether the process's standard output is a terminal (a console on Windows).
bool stdout_is_terminal() noexcept;

// Makes standard output and standard error carry bytes as they are: on Windows the C run time
// would otherwise turn every line feed into CR LF, also inside a failure message that must be
// shown byte for byte. Nothing to do elsewhere.
void use_binary_standard_streams() noexcept;

// The stack size of every thread this process starts from now on, whatever the stack limit it
// was given. On Linux, glibc sizes new threads' stacks from RLIMIT_STACK, so that under
// `ulimit -s 64` every thread would get 64 KiB; this fixes the size instead. Address space only:
// pages are committed as a thread touches them. Call it before starting threads. Windows takes
// the size from the executable, which no limit changes; there it does nothing.
void use_thread_stack_size(std::size_t bytes) noexcept;

// What the harness gives its threads: glibc's usual default, under the usual stack limit.
inline constexpr std::size_t thread_stack_size = 8 * 1024 * 1024;

// `when` broken down in the local time zone, as the system's thread-safe call gives it
// (`localtime_r`, `localtime_s`); all zero when the system cannot tell.
std::tm local_time(std::time_t when) noexcept;

}  // namespace testkit
