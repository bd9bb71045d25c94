#include "testkit/os/isolation_linux.hpp"

#include <fcntl.h>
#include <linux/mount.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/os/confinement_linux.hpp"
#include "testkit/os/env.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/isolation.hpp"
#include "testkit/os/raw_syscall_linux.hpp"
#include "testkit/os/retry_posix.hpp"

// Isolation of a child in namespaces of its own, made by this process itself between fork and
// exec. The child stays a direct child of the run, in the run's pid namespace, so that it sees the
// run as its parent. Between the fork and the exec only async-signal-safe calls are made, since
// other threads of the run may hold any lock (signal-safety(7)): everything the child needs is
// prepared before the fork, and an error reaches the parent through a close-on-exec pipe.
namespace testkit::detail {

namespace {

// The steps of the child's set-up, in order, each with what the error says was being done.
enum class step : int {
    none,
    user_namespace,
    id_maps,
    mount_namespace,
    private_mounts,
    writable_bind,
    read_only,
    writable_again,
    network_namespace,
    descriptors,
    capabilities,
    no_new_privileges,
    landlock,
    session_keyring,
    seccomp,
    session,
    streams,
    directory,
    signals,
    exec,
};

// What the step was doing, as an error message says it; `directory` is the writable directory a
// failed bind or remount was of, named as bubblewrap names it ("Can't bind mount ... on ...").
std::string phrase(step failed, const std::string& program, const char* directory = nullptr) {
    const std::string which = directory != nullptr ? "the writable directory " + quote(directory)
                                                   : std::string("a writable directory");
    switch (failed) {
        case step::none:
            break;
        case step::user_namespace:
            return "cannot make a user namespace";
        case step::id_maps:
            return "cannot map the user and group ids into the user namespace";
        case step::mount_namespace:
            return "cannot make a mount namespace";
        case step::private_mounts:
            return "cannot make the mount namespace's mounts private";
        case step::writable_bind:
            return "cannot bind " + which + " in the mount namespace";
        case step::read_only:
            return "cannot make every file system read-only in the mount namespace";
        case step::writable_again:
            return "cannot keep " + which + " writable in the mount namespace";
        case step::network_namespace:
            return "cannot make a network namespace";
        case step::descriptors:
            return "cannot close the run's descriptors in the child";
        case step::capabilities:
            return "cannot drop the child's capabilities";
        case step::no_new_privileges:
            return "cannot forbid the child new privileges (no_new_privs)";
        case step::landlock:
            return "cannot confine the child's writes and signals with Landlock";
        case step::session_keyring:
            return "cannot give the child a session keyring of its own";
        case step::seccomp:
            return "cannot install the child's seccomp filter";
        case step::session:
            return "cannot start " + quote(program) + " in a session of its own";
        case step::streams:
            return "cannot prepare the standard streams of " + quote(program);
        case step::directory:
            return "cannot enter the working directory of " + quote(program);
        case step::signals:
            return "cannot prepare the signal state of " + quote(program);
        case step::exec:
            return "cannot start " + quote(program);
    }
    return "cannot start " + quote(program);
}

// What the child sends back when a step failed.
struct failure {
    step failed;
    int error;
    // Which of the writable directories a failed bind or remount was of; -1 for another step.
    int directory;
};

// Everything the child's set-up needs, made before the fork: no allocation happens after it.
struct plan {
    std::string uid_map;
    std::string gid_map;
    std::vector<const char*> writable;
    confinement confined;
};

// The step of the child's set-up that a failed step of its confinement is.
step step_of(confinement_step failed) noexcept {
    switch (failed) {
        case confinement_step::none:
            break;
        case confinement_step::descriptors:
            return step::descriptors;
        case confinement_step::capabilities:
            return step::capabilities;
        case confinement_step::no_new_privileges:
            return step::no_new_privileges;
        case confinement_step::landlock:
            return step::landlock;
        case confinement_step::session_keyring:
            return step::session_keyring;
        case confinement_step::seccomp:
            return step::seccomp;
    }
    return step::none;
}

// Confines the calling process as `p` says (see confinement_linux.hpp), last before its exec.
step confine_as_planned(const plan& p) noexcept {
    return step_of(confine(p.confined, p.writable.data(), p.writable.size()));
}

plan make_plan(const std::vector<os_string>& writable) {
    plan p;
    // One line each, the id to itself: all an unprivileged process may map, and enough for the
    // child to own in its home what it would own without the namespaces (user_namespaces(7),
    // "User and group ID mappings").
    p.uid_map = std::to_string(::geteuid()) + ' ' + std::to_string(::geteuid()) + " 1\n";
    p.gid_map = std::to_string(::getegid()) + ' ' + std::to_string(::getegid()) + " 1\n";
    for (const os_string& path : writable) {
        p.writable.push_back(path.c_str());
    }
    p.confined = make_confinement();
    return p;
}

bool write_whole(const char* path, const std::string& text) noexcept {
    const long fd = raw(SYS_openat, AT_FDCWD, arg(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = raw(SYS_write, fd, arg(text.data()), static_cast<long>(text.size())) ==
                         static_cast<long>(text.size());
    const int saved = errno;
    raw(SYS_close, fd);
    errno = saved;
    return written;
}

int set_mount_attributes(const char* path, unsigned flags, std::uint64_t set,
                         std::uint64_t clear) noexcept {
    mount_attr attributes{};
    attributes.attr_set = set;
    attributes.attr_clr = clear;
    return static_cast<int>(
        raw(SYS_mount_setattr, AT_FDCWD, arg(path), flags, arg(&attributes), sizeof attributes));
}

// The ids mapped to themselves in the user namespace that the calling process has just entered.
// setgroups is denied before the gid map, as an unprivileged process must (user_namespaces(7)).
bool map_ids(const plan& p) noexcept {
    return write_whole("/proc/self/setgroups", "deny") &&
           write_whole("/proc/self/uid_map", p.uid_map) &&
           write_whole("/proc/self/gid_map", p.gid_map);
}

// The mounts of the mount namespace that the calling process has just entered. Mounts are made
// private first, so that nothing done here reaches the run's namespace. Each writable directory
// is bound onto itself, so that it is a mount of its own; then every mount is made read-only at
// once, submounts included (mount_setattr(2), AT_RECURSIVE, Linux 5.12); then the bound
// directories writable again. A mount that was read-only outside is locked so and stays so.
// `directory` is set to the index of the writable directory whose bind or remount failed.
step make_mounts(const plan& p, int& directory) noexcept {
    if (raw(SYS_mount, 0, arg("/"), 0, MS_REC | MS_PRIVATE, 0) != 0) {
        return step::private_mounts;
    }
    for (std::size_t i = 0; i < p.writable.size(); ++i) {
        const char* path = p.writable[i];
        if (raw(SYS_mount, arg(path), arg(path), 0, MS_BIND | MS_REC, 0) != 0) {
            directory = static_cast<int>(i);
            return step::writable_bind;
        }
    }
    if (set_mount_attributes("/", AT_RECURSIVE, MOUNT_ATTR_RDONLY, 0) != 0) {
        return step::read_only;
    }
    for (std::size_t i = 0; i < p.writable.size(); ++i) {
        if (set_mount_attributes(p.writable[i], AT_RECURSIVE, 0, MOUNT_ATTR_RDONLY) != 0) {
            directory = static_cast<int>(i);
            return step::writable_again;
        }
    }
    return step::none;
}

// The namespaces one at a time, in the calling (forked) process, so that a refusal names the one
// refused: the user namespace first, which grants the others without privilege where the system
// allows it, then the mount namespace, then the network namespace, which holds nothing but a
// loopback interface that is down. Returns the step that failed, with errno saying why.
step enter_namespaces_one_by_one(const plan& p) noexcept {
    if (::unshare(CLONE_NEWUSER) != 0) {
        return step::user_namespace;
    }
    if (!map_ids(p)) {
        return step::id_maps;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        return step::mount_namespace;
    }
    int directory = -1;
    if (const step failed = make_mounts(p, directory); failed != step::none) {
        return failed;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        return step::network_namespace;
    }
    return confine_as_planned(p);
}

[[noreturn]] void report_and_exit(int report, step failed, int directory = -1) noexcept {
    const failure sent{failed, errno, directory};
    raw(SYS_write, report, arg(&sent), sizeof sent);
    raw_exit(127);
}

// Reads what the child reported: nothing when it reached its exec (the pipe closed on exec).
std::optional<failure> read_report(int report) noexcept {
    failure received{};
    const ssize_t n = retry_on_eintr([&] { return ::read(report, &received, sizeof received); });
    if (n == static_cast<ssize_t>(sizeof received)) {
        return received;
    }
    return std::nullopt;
}

std::pair<unique_handle, unique_handle> report_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_last_os_error("cannot create a pipe");
    }
    return {unique_handle(fds[0]), unique_handle(fds[1])};
}

// The program that PATH names `name`, as execvp would find it, looked up before the fork (the
// lookup allocates). A name with a slash is a path as it stands.
std::string resolve(const os_string& name) {
    if (name.find('/') != os_string::npos) {
        return name;
    }
    const os_string path = env::get("PATH").value_or("/bin:/usr/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string dir = end > start ? path.substr(start, end - start) : ".";
        const std::string candidate = dir + '/' + name;
        struct stat info {};
        if (::access(candidate.c_str(), X_OK) == 0 && ::stat(candidate.c_str(), &info) == 0 &&
            S_ISREG(info.st_mode)) {
            return candidate;
        }
        start = end + 1;
    }
    throw os_error("cannot start " + quote(name), ENOENT);
}

// What the child of `clone` needs, all of it made before the clone: the child shares this
// process's memory until its exec, and must neither allocate nor change anything of it.
struct child_context {
    const plan* p;
    child_image image;
    child_streams streams;
    const sigset_t* to_default;
    const sigset_t* none;
    const char* program;
    const char* directory;
    bool own_session;
    int report;
};

// The child, born in its namespaces: ids, mounts, then what `spawn` does for any child.
int isolated_child(void* context) {
    const child_context& c = *static_cast<const child_context*>(context);
    if (!map_ids(*c.p)) {
        report_and_exit(c.report, step::id_maps);
    }
    int directory = -1;
    if (const step failed = make_mounts(*c.p, directory); failed != step::none) {
        report_and_exit(c.report, failed, directory);
    }
    if (c.program == nullptr) {
        // A probe: the namespaces and the confinement are all it wanted.
        if (const step failed = confine_as_planned(*c.p); failed != step::none) {
            report_and_exit(c.report, failed);
        }
        raw_exit(0);
    }
    if (c.own_session && raw(SYS_setsid) < 0) {
        report_and_exit(c.report, step::session);
    }
    if (raw(SYS_dup2, c.streams.in, STDIN_FILENO) < 0 ||
        raw(SYS_dup2, c.streams.out, STDOUT_FILENO) < 0 ||
        raw(SYS_dup2, c.streams.err, STDERR_FILENO) < 0) {
        report_and_exit(c.report, step::streams);
    }
    if (c.directory != nullptr && raw(SYS_chdir, arg(c.directory)) != 0) {
        report_and_exit(c.report, step::directory);
    }
    // The kernel's signal set is the first 64 bits of the C library's.
    const kernel_sigaction default_action{SIG_DFL, 0, nullptr, 0};
    for (int signal = 1; signal < 64; ++signal) {
        if (::sigismember(c.to_default, signal) == 1) {
            raw(SYS_rt_sigaction, signal, arg(&default_action), 0, sizeof(unsigned long));
        }
    }
    // Confined while signals are still blocked: a handler of the run's that ran in this child,
    // which shares the run's memory, could change it. The mask goes last, as posix_spawn does it.
    if (const step failed = confine_as_planned(*c.p); failed != step::none) {
        report_and_exit(c.report, failed);
    }
    if (raw(SYS_rt_sigprocmask, SIG_SETMASK, arg(c.none), 0, sizeof(unsigned long)) != 0) {
        report_and_exit(c.report, step::signals);
    }
    raw(SYS_execve, arg(c.program), arg(c.image.argv), arg(c.image.envp));
    report_and_exit(c.report, step::exec);
}

// Where the child of `clone` runs until its exec: a stack of its own, since it shares this
// process's memory. Its calls are few and shallow.
constexpr std::size_t child_stack_size = 64 * 1024;

// Sharing the memory until the exec, as posix_spawn does, saves the copy of the address space.
// A sanitizer's run time keeps per-thread state (ThreadSanitizer a shadow call stack and the
// mutexes held) that a child running instrumented code in shared memory would corrupt in the
// parent's thread, so sanitized builds give the child a copy instead, as fork does.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TESTKIT_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define TESTKIT_SANITIZED_BUILD 1
#endif
#endif
#ifdef TESTKIT_SANITIZED_BUILD
constexpr int memory_flags = 0;
#else
constexpr int memory_flags = CLONE_VM | CLONE_VFORK;
#endif

// Starts `context`'s child in new user, mount and network namespaces, made by the clone itself
// (clone(2)): sharing this process's memory and suspending the calling thread until the child
// has exec'd or ended (CLONE_VM | CLONE_VFORK), as posix_spawn does, so that no copy of this
// process's address space is made, which a fork of a process with threads and buffers costs.
// Throws when the system refuses; returns the child's id, or nothing when the child reported a
// failure, which `failed` then holds.
pid_t clone_isolated(child_context& context, std::optional<failure>& failed) {
    auto [report_read, report_write] = report_pipe();
    context.report = report_write.get();
    const std::unique_ptr<char[]> stack(new char[child_stack_size]);
    // The stack grows down on every platform that Linux runs this on that matters here; its top,
    // aligned as the ABI asks.
    void* top = stack.get() + child_stack_size;
    const pid_t pid =
        ::clone(isolated_child, top,
                memory_flags | CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | SIGCHLD, &context);
    if (pid < 0) {
        throw_last_os_error("cannot make the namespaces (user, mount and network) of a child");
    }
    report_write.reset();
    failed = read_report(report_read.get());
    if (failed) {
        retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); });
        return -1;
    }
    return pid;
}

}  // namespace

native_process start_isolated(const spawn_request& request, child_image image,
                              child_streams streams, const sigset_t& to_default) {
    const plan p = make_plan(request.writable);
    const std::string program = request.search_path ? resolve(request.program) : request.program;
    sigset_t none;
    ::sigemptyset(&none);
    child_context context{&p,
                          image,
                          streams,
                          &to_default,
                          &none,
                          program.c_str(),
                          request.working_directory ? request.working_directory->c_str() : nullptr,
                          request.own_session,
                          -1};
    std::optional<failure> failed;
    const pid_t pid = clone_isolated(context, failed);
    if (failed) {
        const bool named = failed->directory >= 0 &&
                           static_cast<std::size_t>(failed->directory) < p.writable.size();
        throw os_error(
            phrase(failed->failed, request.program,
                   named ? p.writable[static_cast<std::size_t>(failed->directory)] : nullptr),
            failed->error);
    }
    return pid;
}

}  // namespace testkit::detail

namespace testkit {

namespace detail {

std::optional<std::string> refusal_cause(int error, bool user_namespace) {
    // user_namespaces(7): clone and unshare fail with ENOSPC when the count of user namespaces
    // would pass /proc/sys/user/max_user_namespaces, and with EPERM where the kernel or a
    // distribution's patch forbids them to unprivileged users (Debian's
    // kernel.unprivileged_userns_clone, Ubuntu's AppArmor restriction). seccomp(2) filters, as
    // container runtimes install, and security modules fail other calls with EPERM or EACCES.
    if (user_namespace && error == ENOSPC) {
        return "the likely cause: the limit of user namespaces (sysctl user.max_user_namespaces) "
               "is 0 or reached";
    }
    if (user_namespace && error == EPERM) {
        return "the likely cause: unprivileged user namespaces are turned off (sysctl "
               "kernel.unprivileged_userns_clone, or kernel.apparmor_restrict_unprivileged_userns),"
               " or a seccomp filter or a security module refuses them, as in many containers";
    }
    if (error == EPERM || error == EACCES) {
        return "the likely cause: a seccomp filter or a security module (AppArmor, SELinux) "
               "refuses it, as in many containers";
    }
    if (error == ENOSYS) {
        return "the likely cause: this kernel lacks the call";
    }
    return std::nullopt;
}

}  // namespace detail

std::string isolation_layers() {
    return detail::make_confinement().describe();
}

std::optional<std::string> isolation_refused() {
    using namespace detail;
    const plan p = make_plan({});
    // The quick way first, as every hook will take it.
    try {
        sigset_t none;
        ::sigemptyset(&none);
        child_context context{&p, {}, {}, &none, &none, nullptr, nullptr, false, -1};
        std::optional<failure> failed;
        if (const pid_t pid = clone_isolated(context, failed); pid >= 0) {
            retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); });
            return std::nullopt;
        }
    } catch (const os_error&) {
        // Refused: which namespace, the slow way below tells.
    }
    // A child with a copy of this process's memory, started by a bare clone rather than fork: a
    // sanitizer's fork handler would start its own thread in the child, and a process with
    // threads may not enter a user namespace.
    auto [report_read, report_write] = report_pipe();
    struct one_by_one {
        const plan* p;
        int report;
    } context{&p, report_write.get()};
    const std::unique_ptr<char[]> stack(new char[child_stack_size]);
    const pid_t pid = ::clone(
        [](void* argument) -> int {
            const auto& c = *static_cast<const one_by_one*>(argument);
            if (const step failed = enter_namespaces_one_by_one(*c.p); failed != step::none) {
                report_and_exit(c.report, failed);
            }
            raw_exit(0);
        },
        stack.get() + child_stack_size, SIGCHLD, &context);
    if (pid < 0) {
        return "cannot start a process to try the namespaces: " + std::string(std::strerror(errno));
    }
    report_write.reset();
    const std::optional<failure> failed = read_report(report_read.get());
    retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); });
    if (!failed) {
        return "cannot make the namespaces of a child in one step, although one by one they can "
               "be made";
    }
    std::string refusal = os_error(phrase(failed->failed, ""), failed->error).what();
    if (const std::optional<std::string> cause =
            detail::refusal_cause(failed->error, failed->failed == step::user_namespace)) {
        refusal += "; " + *cause;
    }
    return refusal;
}

}  // namespace testkit
