#pragma once

// What confines a hermetic child beyond its namespaces (Linux): a Landlock domain, where the
// kernel has Landlock, that lets it write only below its writable directories (which also covers
// FIFOs, which a read-only mount does not) and, from Landlock ABI 6, keeps it from signalling
// processes outside the domain; a session keyring of its own; a seccomp filter that lets it make
// sockets only of the families that its network namespace holds (so no AF_UNIX socket that could
// connect to a listener's socket file, which a read-only mount does not stop either, and no
// AF_VSOCK), reach only keyrings of its own, and make system calls only under the build's own
// architecture; and no descriptor of the run's beyond its three standard streams. Prepared before
// the child starts, applied by the child itself just before its exec, with system calls alone:
// the child shares the run's memory until then (see isolation_linux.cpp).

#include <linux/filter.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testkit::detail {

// The devices that a confined child may still open for writing: programs write to them as a
// matter of course (`>/dev/null`), and they keep nothing.
inline constexpr const char* writable_devices[] = {"/dev/null", "/dev/zero", "/dev/full"};

// Everything the child needs to confine itself, made before it starts.
struct confinement {
    // The Landlock ABI that the kernel offers (landlock(7)); 0 where it has none.
    int landlock_abi = 0;
    std::uint64_t handled_access_fs = 0;  // What the domain rules: every kind of write.
    std::uint64_t file_access = 0;        // What a writable device file may be opened for.
    std::uint64_t scoped = 0;             // Signals and abstract sockets, from ABI 6.
    // Whether the kernel has keys, so that the child is given a session keyring of its own.
    bool keyrings = false;
    // The classic BPF program of the seccomp filter.
    std::vector<sock_filter> filter;

    // One line that says which layers confine the child, for the run's first line.
    std::string describe() const;
};

// What this kernel supports, for children that may write only to `writable` directories.
confinement make_confinement();

// The steps of applying it, for the report of the one that failed.
enum class confinement_step : int {
    none,
    descriptors,
    capabilities,
    no_new_privileges,
    landlock,
    session_keyring,
    seccomp
};

// Applies `c` to the calling process, which may write only below `writable` (null-terminated
// strings; the caller's writable directories): closes every descriptor from 3 up at its exec,
// empties its capability bounding set, sets no_new_privs, enters the Landlock domain, joins a new
// session keyring and installs the seccomp filter. Makes system calls only, allocates nothing.
// Returns the step that failed, with errno set, or `none`.
confinement_step confine(const confinement& c, const char* const* writable,
                         std::size_t writable_count) noexcept;

}  // namespace testkit::detail
