#include "testkit/os/confinement_linux.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace testkit::detail {

namespace {

// Landlock's interface (landlock(7), include/uapi/linux/landlock.h), written out here since the
// C library's headers may be older than the kernel: the rights, the scopes and the structures.
namespace landlock {

constexpr std::uint64_t write_file = 1ULL << 1;
constexpr std::uint64_t remove_dir = 1ULL << 4;
constexpr std::uint64_t remove_file = 1ULL << 5;
constexpr std::uint64_t make_char = 1ULL << 6;
constexpr std::uint64_t make_dir = 1ULL << 7;
constexpr std::uint64_t make_reg = 1ULL << 8;
constexpr std::uint64_t make_sock = 1ULL << 9;
constexpr std::uint64_t make_fifo = 1ULL << 10;
constexpr std::uint64_t make_block = 1ULL << 11;
constexpr std::uint64_t make_sym = 1ULL << 12;
constexpr std::uint64_t refer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t truncate = 1ULL << 14;  // ABI 3

constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t scope_signal = 1ULL << 1;                // ABI 6

constexpr unsigned create_ruleset_version = 1U << 0;
constexpr int rule_path_beneath = 1;

// The ruleset's attributes as of ABI 6; an older kernel takes the leading part it knows, as long
// as the rest is zero.
struct ruleset_attr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

struct __attribute__((packed)) path_beneath_attr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

}  // namespace landlock

long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
    return ::syscall(number, a, b, c, d, e);
}

template <class Pointer>
long arg(Pointer pointer) noexcept {
    return reinterpret_cast<long>(pointer);
}

// The architecture that the seccomp filter checks against: a system call of another (a 32-bit
// one on x86-64) has other numbers, and is let through, as is everything the filter does not
// name. On an architecture not named here there is no filter, and the run's first line says so.
#if defined(__x86_64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_X86_64;
// x32's system calls come as x86-64's with this bit set in their numbers (syscall(2)).
constexpr std::uint32_t foreign_numbers = 0x40000000U;
#elif defined(__aarch64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t foreign_numbers = 0;
#else
constexpr std::uint32_t audit_arch = 0;
constexpr std::uint32_t foreign_numbers = 0;
#endif

// socket(AF_UNIX, ...) fails with EACCES; everything else, socketpair(2) among it, passes. A
// socket file answers a connect without any write to the file system, so the read-only mounts do
// not stop it; without AF_UNIX sockets the child reaches no ssh agent, session bus or daemon
// through one. io_uring_setup(2) fails with ENOSYS, as where the kernel lacks it, since a ring
// can make a socket without the call; and on x86-64 so does every x32 call, whose numbers the
// filter does not name. The first argument is read as its low 32 bits, which is where a
// little-endian machine keeps an int (seccomp(2), "struct seccomp_data").
std::vector<sock_filter> unix_socket_filter() {
    if (audit_arch == 0) {
        return {};
    }
    constexpr auto arch = static_cast<std::uint32_t>(offsetof(seccomp_data, arch));
    constexpr auto nr = static_cast<std::uint32_t>(offsetof(seccomp_data, nr));
    constexpr auto first = static_cast<std::uint32_t>(offsetof(seccomp_data, args));
    constexpr std::uint32_t refuse_unknown = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    constexpr std::uint32_t refuse_socket = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arch),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr),
    };
    if (foreign_numbers != 0) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, foreign_numbers, 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, refuse_unknown));
    }
    const std::vector<sock_filter> rest = {
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, refuse_unknown),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, refuse_socket),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    filter.insert(filter.end(), rest.begin(), rest.end());
    return filter;
}

// Lets the Landlock ruleset `ruleset` grant `access` below `path`. False with errno set.
bool allow_below(int ruleset, const char* path, std::uint64_t access) noexcept {
    const long fd = raw(SYS_openat, AT_FDCWD, arg(path), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const landlock::path_beneath_attr rule{access, static_cast<std::int32_t>(fd)};
    const bool added =
        raw(SYS_landlock_add_rule, ruleset, landlock::rule_path_beneath, arg(&rule), 0) == 0;
    const int saved = errno;
    raw(SYS_close, fd);
    errno = saved;
    return added;
}

}  // namespace

confinement make_confinement() {
    confinement c;
    const long abi = raw(SYS_landlock_create_ruleset, 0, 0, landlock::create_ruleset_version);
    c.landlock_abi = abi > 0 ? static_cast<int>(abi) : 0;
    if (c.landlock_abi >= 1) {
        c.handled_access_fs = landlock::write_file | landlock::remove_dir | landlock::remove_file |
                              landlock::make_char | landlock::make_dir | landlock::make_reg |
                              landlock::make_sock | landlock::make_fifo | landlock::make_block |
                              landlock::make_sym;
        c.file_access = landlock::write_file;
    }
    if (c.landlock_abi >= 2) {
        c.handled_access_fs |= landlock::refer;
    }
    if (c.landlock_abi >= 3) {
        c.handled_access_fs |= landlock::truncate;
        c.file_access |= landlock::truncate;
    }
    if (c.landlock_abi >= 6) {
        c.scoped = landlock::scope_abstract_unix_socket | landlock::scope_signal;
    }
    c.filter = unix_socket_filter();
    return c;
}

std::string confinement::describe() const {
    std::string text = filter.empty()
                           ? "no descriptor of the run's, no capabilities; no seccomp filter on "
                             "this architecture, so AF_UNIX sockets stay open"
                           : "no descriptor of the run's, no capabilities, no new AF_UNIX socket "
                             "(seccomp)";
    if (landlock_abi == 0) {
        return text + "; this kernel has no Landlock, so FIFOs outside its home stay writable";
    }
    text += ", Landlock ABI " + std::to_string(landlock_abi) + " (writes";
    if (scoped != 0) {
        text += ", signals and abstract sockets outside its own processes";
    }
    return text + ")";
}

confinement_step confine(const confinement& c, const char* const* writable,
                         std::size_t writable_count) noexcept {
    // close_range(2), Linux 5.11: closed at the exec rather than now, since the pipe that reports
    // a failed step to the run is among them until then.
    if (raw(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        return confinement_step::descriptors;
    }
    // A hook that the run started as root is root in its user namespace, and would keep every
    // capability there across its exec: enough to undo its read-only view (mount_setattr(2),
    // which Landlock does not watch). With an empty bounding set, its exec leaves it none
    // (capabilities(7), "Capability bounding set"); numbers past the kernel's last fail, and end
    // the loop.
    for (long capability = 0; capability < 64; ++capability) {
        if (raw(SYS_prctl, PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            if (errno == EINVAL) {
                break;
            }
            return confinement_step::capabilities;
        }
    }
    // What a process without privileges needs to enter a Landlock domain or install a filter; a
    // hook has no use for what it forbids (set-user-ID programs), which the user namespace has
    // made powerless anyway.
    if (raw(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return confinement_step::no_new_privileges;
    }
    if (c.landlock_abi >= 1) {
        const landlock::ruleset_attr attributes{c.handled_access_fs, 0, c.scoped};
        const long ruleset =
            raw(SYS_landlock_create_ruleset, arg(&attributes), sizeof attributes, 0);
        if (ruleset < 0) {
            return confinement_step::landlock;
        }
        bool ruled = true;
        for (std::size_t i = 0; ruled && i < writable_count; ++i) {
            ruled = allow_below(static_cast<int>(ruleset), writable[i], c.handled_access_fs);
        }
        for (const char* device : writable_devices) {
            // A system without one of them is no reason to refuse the rest.
            if (ruled && !allow_below(static_cast<int>(ruleset), device, c.file_access) &&
                errno != ENOENT) {
                ruled = false;
            }
        }
        const bool restricted = ruled && raw(SYS_landlock_restrict_self, ruleset, 0) == 0;
        const int saved = errno;
        raw(SYS_close, ruleset);
        errno = saved;
        if (!restricted) {
            return confinement_step::landlock;
        }
    }
    if (!c.filter.empty()) {
        const sock_fprog program{static_cast<unsigned short>(c.filter.size()),
                                 const_cast<sock_filter*>(c.filter.data())};
        if (raw(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, arg(&program)) != 0) {
            return confinement_step::seccomp;
        }
    }
    return confinement_step::none;
}

}  // namespace testkit::detail
