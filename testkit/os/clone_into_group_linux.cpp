#include "testkit/os/clone_into_group_linux.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testkit/os/env.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/raw_syscall_linux.hpp"
#include "testkit/os/retry_posix.hpp"

// The child is made by clone3(2) with CLONE_INTO_CGROUP, which glibc does not wrap. It gets a
// copy of this process's memory, as with fork, and runs on its copy of the calling thread's
// stack until its exec; there it makes only system calls, straight to the kernel (see
// raw_syscall_linux.hpp), since another thread of the run may have held any lock of the C
// library at the moment of the copy (signal-safety(7)). Everything it needs is made before the
// clone, and an error reaches the parent through a close-on-exec pipe.
namespace testkit::detail {

namespace {

// The signals that the kernel's signal set holds: the first 64 bits of the C library's.
constexpr int signal_count = 64;

// What the child needs, all of it made before the clone.
struct child_plan {
    child_image image;
    child_streams streams;
    // Which signals get their default action back, by number, read before the clone: in the
    // child a call of the C library's could be a sanitizer's interceptor.
    const bool* to_default;
    const sigset_t* none;
    const char* directory;
    bool own_session;
    // The paths to try in turn, as execvp(3) tries the directories of PATH.
    const char* const* programs;
    std::size_t program_count;
    int report;
};

[[noreturn]] void report_and_exit(int report, int error) noexcept {
    raw(SYS_write, report, arg(&error), sizeof error);
    raw_exit(127);
}

// Whether execvp(3) goes on to the next directory of PATH after a failed exec with `error`: the
// program is not there, or that directory cannot be searched.
bool try_next(int error) noexcept {
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == ESTALE ||
           error == ENODEV || error == ETIMEDOUT;
}

// The child, from the clone to its exec, as posix_spawn sets one up: a session of its own when
// asked, the pipes on its standard streams (dup3 clears close-on-exec on the copies only), its
// working directory, the default action for what the parent ignores and for every signal that
// it catches (a handler of the parent's must not run in the child before the exec), and then the
// empty signal mask. Every signal is blocked until then, from the parent's side of the clone.
[[noreturn]] void child_in_group(const child_plan& c) noexcept {
    if (c.own_session && raw(SYS_setsid) < 0) {
        report_and_exit(c.report, errno);
    }
    if (raw(SYS_dup3, c.streams.in, STDIN_FILENO, 0) < 0 ||
        raw(SYS_dup3, c.streams.out, STDOUT_FILENO, 0) < 0 ||
        raw(SYS_dup3, c.streams.err, STDERR_FILENO, 0) < 0) {
        report_and_exit(c.report, errno);
    }
    if (c.directory != nullptr && raw(SYS_chdir, arg(c.directory)) != 0) {
        report_and_exit(c.report, errno);
    }
    const kernel_sigaction default_action{SIG_DFL, 0, nullptr, 0};
    for (int signal = 1; signal <= signal_count; ++signal) {
        kernel_sigaction now{};
        if (raw(SYS_rt_sigaction, signal, 0, arg(&now), sizeof(unsigned long)) != 0) {
            continue;  // SIGKILL and SIGSTOP have no action to change.
        }
        const bool caught = now.handler != SIG_DFL && now.handler != SIG_IGN;
        if (caught || c.to_default[signal]) {
            raw(SYS_rt_sigaction, signal, arg(&default_action), 0, sizeof(unsigned long));
        }
    }
    if (raw(SYS_rt_sigprocmask, SIG_SETMASK, arg(c.none), 0, sizeof(unsigned long)) != 0) {
        report_and_exit(c.report, errno);
    }
    int error = ENOENT;
    bool denied = false;
    for (std::size_t i = 0; i < c.program_count; ++i) {
        raw(SYS_execve, arg(c.programs[i]), arg(c.image.argv), arg(c.image.envp));
        error = errno;
        denied = denied || error == EACCES;
        if (!try_next(error)) {
            break;
        }
    }
    // As execvp says: EACCES when a program was found but could not be run, and none ran.
    report_and_exit(c.report, denied && try_next(error) ? EACCES : error);
}

// The paths that the child tries: the program as it stands, or with PATH searched for a name
// without a slash, as posix_spawnp does (an empty entry is the current directory).
std::vector<std::string> candidates(const spawn_request& request) {
    if (!request.search_path || request.program.find('/') != os_string::npos) {
        return {request.program};
    }
    const os_string path = env::get("PATH").value_or("/bin:/usr/bin");
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string directory = end > start ? path.substr(start, end - start) : ".";
        found.push_back(directory + '/' + request.program);
        start = end + 1;
    }
    return found;
}

std::atomic<bool> refused{false};

// A refusal of the call itself, which every later call would meet alike: a kernel without clone3
// or CLONE_INTO_CGROUP (ENOSYS, EINVAL, E2BIG), or a seccomp filter or security module that
// forbids it (ENOSYS or EPERM, as container runtimes answer).
bool is_refusal(int error) noexcept {
    return error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG;
}

}  // namespace

bool starts_into_groups_refused() noexcept {
    return refused.load(std::memory_order_relaxed);
}

std::optional<native_process> start_in_group(const spawn_request& request, child_image image,
                                             child_streams streams, const sigset_t& to_default,
                                             native_handle group) {
    if (refused.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    const std::vector<std::string> paths = candidates(request);
    std::vector<const char*> programs;
    programs.reserve(paths.size());
    for (const std::string& path : paths) {
        programs.push_back(path.c_str());
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_last_os_error("cannot create a pipe");
    }
    const unique_handle report_read(fds[0]);
    unique_handle report_write(fds[1]);
    sigset_t none;
    ::sigemptyset(&none);
    bool defaults[signal_count + 1] = {};
    for (int signal = 1; signal <= signal_count; ++signal) {
        defaults[signal] = ::sigismember(&to_default, signal) == 1;
    }
    const child_plan plan{image,
                          streams,
                          defaults,
                          &none,
                          request.working_directory ? request.working_directory->c_str() : nullptr,
                          request.own_session,
                          programs.data(),
                          programs.size(),
                          report_write.get()};
    clone_args args{};
    args.flags = CLONE_INTO_CGROUP;
    args.exit_signal = SIGCHLD;
    args.cgroup = static_cast<std::uint64_t>(group);
    // Every signal blocked across the clone, so that no handler of the run's runs in the child
    // before it has set the default actions; the calling thread's mask is given back at once.
    sigset_t all;
    sigset_t before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
        child_in_group(plan);
    }
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        // A refusal is remembered, not said: many containers refuse clone3, where a line on
        // every run's standard error would change the output of every run. The run asks
        // `starts_into_groups_refused` when it needs to know.
        if (is_refusal(error)) {
            refused.store(true, std::memory_order_relaxed);
        }
        return std::nullopt;
    }
    report_write.reset();
    int failed = 0;
    const ssize_t n =
        retry_on_eintr([&] { return ::read(report_read.get(), &failed, sizeof failed); });
    if (n == static_cast<ssize_t>(sizeof failed)) {
        retry_on_eintr([&] { return ::waitpid(static_cast<pid_t>(pid), nullptr, 0); });
        throw os_error("cannot start " + quote(request.program), failed);
    }
    return static_cast<native_process>(pid);
}

}  // namespace testkit::detail
