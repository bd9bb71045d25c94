#pragma once

// System calls made straight to the kernel, for a child between its clone and its exec (Linux).
// Such a child shares this process's memory, or holds a copy of it taken while other threads may
// have held any lock, and with it the state that the C library, sanitizers and other interposers
// keep behind their functions (a table of descriptors, of signal actions, the work to do at exit):
// a call through them could change the parent's state or wait for a lock that nobody will ever
// release (signal-safety(7)). So the child calls the kernel through these. Each returns what the
// system call returns, -1 with errno set on failure.

#include <sys/syscall.h>
#include <unistd.h>

namespace testkit::detail {

inline long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
    return ::syscall(number, a, b, c, d, e);
}

template <class Pointer>
long arg(Pointer pointer) noexcept {
    return reinterpret_cast<long>(pointer);
}

[[noreturn]] inline void raw_exit(int status) noexcept {
    while (true) {
        raw(SYS_exit_group, status);
    }
}

// The kernel's struct sigaction for rt_sigaction(2), which is not the C library's. x86-64 and
// aarch64, the two the builds name, both have the generic layout with a restorer
// (include/uapi/asm-generic/signal.h with SA_RESTORER defined, in arch/x86 and arch/arm64):
// handler, flags, restorer, then a mask of 64 signals. Another architecture may order it
// otherwise (mips puts the flags first) and is refused here rather than guessed at.
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the layout of the kernel's struct sigaction is known here for x86-64 and aarch64 only"
#endif
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
static_assert(sizeof(kernel_sigaction) == 4 * sizeof(long), "the kernel's layout has no padding");

}  // namespace testkit::detail
