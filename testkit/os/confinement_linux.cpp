#include "testkit/os/confinement_linux.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/os/raw_syscall_linux.hpp"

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

// The architecture whose calling convention the seccomp filter takes. A system call made under
// another (i386's `int 0x80` on x86-64, AArch32's on AArch64) carries another value in
// seccomp_data.arch and numbers of its own, which the rules below would misread; so it ends the
// process (SIGSYS), as does an x32 call on x86-64, whose numbers are x86-64's with
// __X32_SYSCALL_BIT set (syscall(2)). On an architecture not named here there is no filter, and
// the run's first line says so.
#if defined(__x86_64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_X86_64;
constexpr std::uint32_t foreign_numbers = 0x40000000U;
constexpr const char* architecture = "x86-64";
#elif defined(__aarch64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t foreign_numbers = 0;
constexpr const char* architecture = "AArch64";
#else
constexpr std::uint32_t audit_arch = 0;
constexpr std::uint32_t foreign_numbers = 0;
constexpr const char* architecture = "";
#endif

// A system call's argument is read as its low 32 bits, which is where a little-endian machine
// keeps an int (seccomp(2), "struct seccomp_data"): every argument the filter looks at is an int
// to the kernel (a family, a keyctl operation, a key's serial number), but for request_key's
// callout, a pointer, whose two halves are read apart.
static_assert(std::endian::native == std::endian::little,
              "the filter reads an argument's low half at the argument's own offset");

constexpr std::uint32_t argument(unsigned index, unsigned half = 0) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index + 4 * half);
}

constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t end_process = SECCOMP_RET_KILL_PROCESS;
constexpr std::uint32_t refuse(int error) {
    return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

// The special keyrings that keyrings(7) names from KEY_SPEC_USER_SESSION_KEYRING (-5) to
// KEY_SPEC_THREAD_KEYRING (-1), as unsigned 32-bit numbers: in a hermetic child each is its own.
// The thread and process keyrings are new in every process that execs; the session keyring is
// the one that `confine` makes; and the user and user-session keyrings belong to the child's user
// namespace, of which the kernel keeps a register of its own (Linux 5.3, "keys: Namespace keyring
// names"; every kernel that has mount_setattr has it): a call on KEY_SPEC_USER_KEYRING in the
// child reaches a new, empty keyring, not the caller's.
constexpr std::uint32_t own_keyrings_from =
    static_cast<std::uint32_t>(KEY_SPEC_USER_SESSION_KEYRING);

// A classic BPF program for seccomp, put together from blocks that each end in a return, so that
// every jump goes forward over a count of instructions known when it is written. Offsets fit the
// 8 bits of a conditional jump as long as a block stays below 256 instructions, as these do.
using program = std::vector<sock_filter>;

void append(program& out, const program& block) {
    out.insert(out.end(), block.begin(), block.end());
}

std::uint8_t offset(std::size_t count) {
    if (count > 0xff) {
        throw std::logic_error("a seccomp filter's conditional jump past 255 instructions");
    }
    return static_cast<std::uint8_t>(count);
}

// Runs `block` when the accumulator is one of `values`, and goes on past it otherwise.
void when_one_of(program& out, std::initializer_list<std::uint32_t> values, const program& block) {
    std::size_t left = values.size();
    for (const std::uint32_t value : values) {
        --left;
        // A match jumps over the comparisons left and the jump past the block.
        out.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, offset(left + 1), 0));
    }
    out.push_back(
        BPF_JUMP(BPF_JMP | BPF_JA | BPF_K, static_cast<std::uint32_t>(block.size()), 0, 0));
    append(out, block);
}

// Returns `action` unless argument `index` names one of the child's own keyrings (or, where
// `zero_too`, is 0: no keyring).
void require_own_keyring(program& out, unsigned index, std::uint32_t action,
                         bool zero_too = false) {
    out.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(index)));
    if (zero_too) {
        out.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0));
    }
    out.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, own_keyrings_from, 1, 0));
    out.push_back(BPF_STMT(BPF_RET | BPF_K, action));
}

// keyctl(2): an operation goes through only where every key it names is one of the child's own
// keyrings, named by its special number. A key's serial number could be any key of its user's:
// the kernel grants a key's user permissions by the user id alone, whatever the user namespace,
// and the child runs as its caller's user, so by its serial it could list the caller's session
// keyring and clear the caller's user keyring (whose user permissions are all of them), which
// /proc/keys numbers for it. The filter cannot tell the child's keys from the caller's by their
// numbers, so every serial number is refused, the child's own among them. Also refused:
// KEYCTL_SESSION_TO_PARENT, which would hand the run itself the child's session keyring (the
// kernel allows it across user namespaces); the operations that only request-key(8)'s helpers
// use, which the child never is; and those that reach keys through a structure (KEYCTL_DH_COMPUTE)
// or a uid (KEYCTL_GET_PERSISTENT), or that no hook needs (KEYCTL_MOVE, KEYCTL_WATCH_KEY,
// KEYCTL_RESTRICT_KEYRING, the public-key operations). EACCES, as when a key's permissions refuse.
program keyctl_rules() {
    const std::uint32_t no = refuse(EACCES);
    program out = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(0))};
    // No key at all: a new session keyring (named ones are per user namespace too), where
    // request_key(2) puts what it makes, and what the kernel supports.
    when_one_of(out, {KEYCTL_JOIN_SESSION_KEYRING, KEYCTL_SET_REQKEY_KEYRING, KEYCTL_CAPABILITIES},
                {BPF_STMT(BPF_RET | BPF_K, allow)});
    program one;
    require_own_keyring(one, 1, no);
    one.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
    when_one_of(out,
                {KEYCTL_GET_KEYRING_ID, KEYCTL_UPDATE, KEYCTL_REVOKE, KEYCTL_CHOWN, KEYCTL_SETPERM,
                 KEYCTL_DESCRIBE, KEYCTL_CLEAR, KEYCTL_READ, KEYCTL_SET_TIMEOUT,
                 KEYCTL_GET_SECURITY, KEYCTL_INVALIDATE},
                one);
    program two;
    require_own_keyring(two, 1, no);
    require_own_keyring(two, 2, no);
    two.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
    when_one_of(out, {KEYCTL_LINK, KEYCTL_UNLINK}, two);
    // The keyring searched, and the one that takes what was found, if any.
    program search;
    require_own_keyring(search, 1, no);
    require_own_keyring(search, 4, no, true);
    search.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
    when_one_of(out, {KEYCTL_SEARCH}, search);
    out.push_back(BPF_STMT(BPF_RET | BPF_K, no));
    return out;
}

// The families of socket(2) that the child's network namespace holds whole: its own interfaces
// (a loopback that is down), routes and sockets. AF_NETLINK is among them since the kernel makes
// its sockets per namespace, and glibc's getaddrinfo asks NETLINK_ROUTE for the addresses of the
// interfaces. Other families are as contained (AF_PACKET, AF_CAN, AF_TIPC, AF_XDP), but they
// need a capability or an interface that the child has not, and no hook uses them; some reach
// past the namespace (AF_VSOCK the hypervisor, AF_UNIX any socket file it can see, AF_ALG and
// AF_BLUETOOTH the machine's own devices). So socket() takes these three, AF_UNIX fails with
// EACCES (no listener's socket file: an ssh agent, a session bus, a container daemon) and every
// other family with EAFNOSUPPORT, as on a kernel without it. socketpair(2) makes two connected
// sockets that reach nothing else: AF_UNIX, which shells and language runtimes use, goes through.
constexpr std::uint32_t socket_families[] = {AF_INET, AF_INET6, AF_NETLINK};

program socket_rules() {
    program out = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(0))};
    when_one_of(out, {socket_families[0], socket_families[1], socket_families[2]},
                {BPF_STMT(BPF_RET | BPF_K, allow)});
    when_one_of(out, {AF_UNIX}, {BPF_STMT(BPF_RET | BPF_K, refuse(EACCES))});
    out.push_back(BPF_STMT(BPF_RET | BPF_K, refuse(EAFNOSUPPORT)));
    return out;
}

program socketpair_rules() {
    program out = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(0))};
    when_one_of(out, {AF_UNIX}, {BPF_STMT(BPF_RET | BPF_K, allow)});
    out.push_back(BPF_STMT(BPF_RET | BPF_K, refuse(EAFNOSUPPORT)));
    return out;
}

// add_key(2) only into a keyring of the child's own. request_key(2) only from them, and without a
// callout: where no key is found, a callout has the kernel itself start request-key(8), as a
// helper of its own in the machine's namespaces, outside every layer here (request_key(2)).
program add_key_rules() {
    program out;
    require_own_keyring(out, 4, refuse(EACCES));
    out.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
    return out;
}

program request_key_rules() {
    const std::uint32_t no = refuse(EACCES);
    program out;
    for (const unsigned half : {0U, 1U}) {
        out.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(2, half)));
        out.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
        out.push_back(BPF_STMT(BPF_RET | BPF_K, no));
    }
    require_own_keyring(out, 3, no, true);
    out.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
    return out;
}

// The seccomp filter: a call of another architecture or ABI ends the process (SIGSYS); the
// socket families, the keys and io_uring_setup(2) as above and below; everything else goes
// through. io_uring_setup fails with ENOSYS, as where the kernel lacks it, since a ring can make
// a socket without the call.
program seccomp_filter() {
    if (audit_arch == 0) {
        return {};
    }
    program filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                 static_cast<std::uint32_t>(offsetof(seccomp_data, arch))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, end_process),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))),
    };
    if (foreign_numbers != 0) {
        // Up to the negative numbers, which are no ABI's: the kernel answers them with ENOSYS
        // (-1 among them, which a tracer sets to skip a call).
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x80000000U, 2, 0));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, foreign_numbers, 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, end_process));
    }
    when_one_of(filter, {SYS_io_uring_setup}, {BPF_STMT(BPF_RET | BPF_K, refuse(ENOSYS))});
    when_one_of(filter, {SYS_socket}, socket_rules());
    when_one_of(filter, {SYS_socketpair}, socketpair_rules());
    when_one_of(filter, {SYS_keyctl}, keyctl_rules());
    when_one_of(filter, {SYS_add_key}, add_key_rules());
    when_one_of(filter, {SYS_request_key}, request_key_rules());
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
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
    // KEYCTL_CAPABILITIES (Linux 5.3) changes nothing; ENOSYS says that the kernel has no keys
    // (CONFIG_KEYS), or that a filter above the run refuses them all, as some containers' do.
    c.keyrings = raw(SYS_keyctl, KEYCTL_CAPABILITIES, 0, 0) >= 0 || errno != ENOSYS;
    c.filter = seccomp_filter();
    return c;
}

std::string confinement::describe() const {
    std::string text = "no descriptor of the run's, no capabilities";
    if (keyrings) {
        text += ", a session keyring of its own";
    }
    if (filter.empty()) {
        text += "; no seccomp filter on this architecture, so every socket family";
        text += keyrings ? ", the caller's keys by their serial numbers" : "";
        text += " and other ABIs' system calls stay open";
    } else {
        text +=
            "; seccomp: sockets of AF_INET, AF_INET6 and AF_NETLINK only (AF_UNIX by "
            "socketpair), ";
        text += keyrings ? "no key of the caller's, " : "";
        text += std::string(architecture) + " system calls only";
    }
    if (landlock_abi == 0) {
        return text + "; this kernel has no Landlock, so FIFOs outside its home stay writable";
    }
    text += "; Landlock ABI " + std::to_string(landlock_abi) + " (writes";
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
    // A session keyring of its own, new and empty (keyrings(7), KEYCTL_JOIN_SESSION_KEYRING with
    // no name): it inherited its caller's, which KEY_SPEC_SESSION_KEYRING would name, to clear or
    // to fill, and which a program of the caller's reads later. Where the kernel answers ENOSYS
    // (no keys, or a container's filter that refuses them) the child goes on only if the caller's
    // session keyring is out of its reach all the same.
    if (c.keyrings && raw(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, 0) < 0) {
        const int saved = errno;
        if (saved != ENOSYS ||
            raw(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0) >= 0) {
            errno = saved;
            return confinement_step::session_keyring;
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
