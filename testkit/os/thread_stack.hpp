#pragma once

#include <cstddef>

namespace testkit {

// The stack size of every thread this process starts from now on, whatever the stack limit it
// was given. On Linux, glibc sizes new threads' stacks from RLIMIT_STACK, so that under
// `ulimit -s 64` every thread would get 64 KiB; this fixes the size instead. Address space only:
// pages are committed as a thread touches them. Call it before starting threads. Windows takes
// the size from the executable, which no limit changes; there it does nothing.
void use_thread_stack_size(std::size_t bytes) noexcept;

// What the harness gives its threads: glibc's usual default, under the usual stack limit.
inline constexpr std::size_t thread_stack_size = 8 * 1024 * 1024;

}  // namespace testkit
