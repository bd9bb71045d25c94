#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "testkit/os/clone_into_group_linux.hpp"
#include "testkit/os/containment.hpp"
#include "testkit/os/control_group.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/isolation_linux.hpp"
#include "testkit/os/process_platform.hpp"
#include "testkit/os/retry_posix.hpp"
#include "testkit/os/signal_name_posix.hpp"

namespace testkit {

namespace detail {

namespace {

// What the process needs once before it starts children. Returns the signals that had their
// default action before and that the process now ignores, which the children then get back; one
// that the process inherited as ignored stays ignored in them too.
//
// - A write to a pipe whose reader has gone raises SIGPIPE, which by default ends the whole test
//   process. Ignoring it turns that into EPIPE on the writing call.
// - A write past the file size limit (`ulimit -f`) raises SIGXFSZ, which by default ends the
//   process with a core file and no word, leaving its hooks and homes. Ignored, the write fails
//   with EFBIG, which the writer reports (setrlimit(2), RLIMIT_FSIZE).
// - SIGCHLD inherited as ignored makes the kernel reap children itself, so that every wait fails
//   with ECHILD and a child's id may go to another process while we still hold it (POSIX,
//   "Signal Actions"; wait(2), NOTES). It gets its default action back.
const sigset_t& prepare_for_children() {
    static std::once_flag once;
    static sigset_t were_default;
    std::call_once(once, [] {
        ::sigemptyset(&were_default);
        for (const int signal : {SIGPIPE, SIGXFSZ}) {
            if (::signal(signal, SIG_IGN) == SIG_DFL) {
                ::sigaddset(&were_default, signal);
            }
        }
        ::signal(SIGCHLD, SIG_DFL);
    });
    return were_default;
}

// Makes a pipe whose ends are close-on-exec from the start (`pipe()` plus `fcntl` would race
// with a spawn on another thread) and numbered above 2, so that moving the child's ends onto
// 0, 1 and 2 never overwrites another of them.
std::pair<unique_handle, unique_handle> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_last_os_error("cannot create a pipe");
    }
    unique_handle read_end(fds[0]);
    unique_handle write_end(fds[1]);
    for (unique_handle* end : {&read_end, &write_end}) {
        if (end->get() <= STDERR_FILENO) {
            const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (moved < 0) {
                throw_last_os_error("cannot create a pipe");
            }
            end->reset(moved);
        }
    }
    return {std::move(read_end), std::move(write_end)};
}

// RAII owners for the spawn attribute objects.
struct file_actions {
    file_actions() {
        if (const int rc = ::posix_spawn_file_actions_init(&value); rc != 0) {
            throw os_error("cannot prepare the child's standard streams", rc);
        }
    }
    ~file_actions() { ::posix_spawn_file_actions_destroy(&value); }
    file_actions(const file_actions&) = delete;
    file_actions& operator=(const file_actions&) = delete;
    posix_spawn_file_actions_t value;
};

struct spawn_attributes {
    spawn_attributes() {
        if (const int rc = ::posix_spawnattr_init(&value); rc != 0) {
            throw os_error("cannot prepare the child's signal state", rc);
        }
    }
    ~spawn_attributes() { ::posix_spawnattr_destroy(&value); }
    spawn_attributes(const spawn_attributes&) = delete;
    spawn_attributes& operator=(const spawn_attributes&) = delete;
    posix_spawnattr_t value;
};

void check(int rc, const char* context) {
    if (rc != 0) {
        throw os_error(context, rc);
    }
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::ptrdiff_t read_some(native_handle pipe, char* buffer, std::size_t size) noexcept {
    return retry_on_eintr([&] { return ::read(pipe, buffer, size); });
}

bool await_readable(native_handle pipe) noexcept {
    pollfd entry{pipe, POLLIN, 0};
    // POLLHUP and POLLERR come whether asked for or not; then the read sees the end or the error.
    return retry_on_eintr([&] { return ::poll(&entry, 1, -1); }) > 0;
}

bool reads_await_data() noexcept {
    return true;
}

bool writers_gone(native_handle pipe) noexcept {
    // A pipe whose last writer has gone polls as POLLHUP, also while bytes are left in it (pipe(7):
    // "If all file descriptors referring to the write end of a pipe have been closed ...").
    pollfd entry{pipe, POLLIN, 0};
    const int ready = retry_on_eintr([&] { return ::poll(&entry, 1, 0); });
    return ready > 0 && (entry.revents & POLLHUP) != 0;
}

std::size_t bytes_unread(native_handle pipe) noexcept {
    int count = 0;
    if (::ioctl(pipe, FIONREAD, &count) != 0 || count < 0) {
        return 0;
    }
    return static_cast<std::size_t>(count);
}

bool write_all(native_handle pipe, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = retry_on_eintr([&] { return ::write(pipe, bytes.data(), bytes.size()); });
        if (n < 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void kill_tree(const child_identity& child) noexcept {
    // A child in a session of its own leads its process group, which holds what it started
    // unless those left it; the sweep of orphans reaches those. Until the child is reaped, its id
    // names it and its group and nothing else.
    count_operation(counted_operation::group_signal);
    if (child.own_session) {
        ::kill(-child.process, SIGKILL);
    }
    ::kill(child.process, SIGKILL);
    // What it started is in its control group, wherever it went, if it has one.
    kill_control_group(child.cgroup);
}

void stop_tree(const child_identity& child) noexcept {
    // One signal to the group stops every member of it at once, also one forked meanwhile: a
    // fork that a signal to the group overtakes is restarted, and the new child gets it too.
    if (child.own_session) {
        count_operation(counted_operation::group_signal);
        ::kill(-child.process, SIGSTOP);
    }
}

ended_processes describe_tree(const child_identity&) {
    return {};
}

namespace {

// Whether the traced `process`, stopped by `signal`, stopped for the SIGTRAP that follows its
// exec rather than for a breakpoint (SI_KERNEL), a raise (SI_TKILL) or another process's kill.
bool is_exec_trap(native_process process, int signal) {
    siginfo_t info{};
    return signal == SIGTRAP && ::ptrace(PTRACE_GETSIGINFO, process, nullptr, &info) == 0 &&
           info.si_code == SI_USER && info.si_pid == process;
}

}  // namespace

std::optional<int> await_exit(native_process process) {
    // WNOWAIT leaves the child a zombie, so its id cannot be given to another process until
    // `reap`: until then, killing it by id never hits a stranger. WSTOPPED, because a stopped
    // child would keep this wait going for ever; it is killed, and waited for again.
    siginfo_t info{};
    int flags = WEXITED | WSTOPPED | WNOWAIT;
    std::optional<int> stopped;
    while (true) {
        if (retry_on_eintr(
                [&] { return ::waitid(P_PID, static_cast<id_t>(process), &info, flags); }) != 0) {
            throw_last_os_error("cannot wait for child process " + std::to_string(process));
        }
        if (info.si_code == CLD_TRAPPED) {
            // The child asked to be traced by its parent (PTRACE_TRACEME), which makes this
            // process its tracer, and it stops at every signal and at its exec. This process
            // traces nothing, so it lets go of the child, passing on the signal it stopped for:
            // a breakpoint's SIGTRAP too, which ends an untraced process. Only the SIGTRAP that
            // the kernel sends a tracee after an exec is the tracer's business: it comes as if
            // the process had sent it to itself with kill, SI_USER from its own id (ptrace(2),
            // "execve(2) under ptrace"; "Detaching of a tracee").
            // Should the detach fail, the child is stopped for good, as below.
            const int pass_on = is_exec_trap(process, info.si_status) ? 0 : info.si_status;
            if (::ptrace(PTRACE_DETACH, process, nullptr,
                         reinterpret_cast<void*>(static_cast<std::intptr_t>(pass_on))) == 0) {
                continue;
            }
        } else if (info.si_code != CLD_STOPPED) {
            return stopped;
        }
        stopped = info.si_status;
        ::kill(process, SIGKILL);
        flags = WEXITED | WNOWAIT;
    }
}

exit_status reap(native_process process) {
    int status = 0;
    if (retry_on_eintr([&] { return ::waitpid(process, &status, 0); }) != process) {
        throw_last_os_error("cannot collect the status of child process " +
                            std::to_string(process));
    }
    if (WIFSIGNALED(status)) {
        return exit_status::from_signal(WTERMSIG(status), WCOREDUMP(status));
    }
    return exit_status::from_code(static_cast<std::uint32_t>(WEXITSTATUS(status)));
}

namespace {

// Lets an output pipe hold 1 MiB rather than 64 KiB, so that a child that floods its output
// and the thread that drains it trade places sixteen times less often. Only a wish: past the
// system's limits (/proc/sys/fs/pipe-max-size, and the per-user total of pipe memory) the call
// fails and the pipe keeps its size (fcntl(2), F_SETPIPE_SZ). While the hook runs, the pipe's
// pages count against the user's soft limit of pipe memory (pipe(7), pipe-user-pages-soft); that
// is 256 of the default 16,384 pages, and they are given back when the run ends.
void widen(const unique_handle& pipe) noexcept {
    ::fcntl(pipe.get(), F_SETPIPE_SZ, 1 << 20);
}

// The child's ends of `pipes`, which it gets as its standard streams.
child_streams child_ends(const standard_pipes& pipes) noexcept {
    return {pipes.stdin_read.get(), pipes.stdout_write.get(), pipes.stderr_write.get()};
}

standard_pipes make_standard_pipes() {
    auto [stdin_read, stdin_write] = make_pipe();
    auto [stdout_read, stdout_write] = make_pipe();
    auto [stderr_read, stderr_write] = make_pipe();
    widen(stdout_read);
    widen(stderr_read);
    return {std::move(stdin_read),   std::move(stdin_write), std::move(stdout_read),
            std::move(stdout_write), std::move(stderr_read), std::move(stderr_write)};
}

// The child's arguments (its program's name first) and environment, with the arrays of pointers
// to them that exec takes. Neither copied nor moved, since the pointers point into the strings.
class program_image {
  public:
    explicit program_image(const spawn_request& request) : envp_(request.environment) {
        argv_.reserve(request.args.size() + 1);
        argv_.push_back(request.program);
        argv_.insert(argv_.end(), request.args.begin(), request.args.end());
        argv_pointers_ = pointers_to(argv_);
        envp_pointers_ = pointers_to(envp_);
    }
    program_image(const program_image&) = delete;
    program_image& operator=(const program_image&) = delete;

    const std::string& path() const noexcept { return argv_[0]; }
    child_image image() const noexcept { return {argv_pointers_.data(), envp_pointers_.data()}; }

  private:
    std::vector<std::string> argv_;
    std::vector<std::string> envp_;
    std::vector<char*> argv_pointers_;
    std::vector<char*> envp_pointers_;
};

// Puts the child's ends of the pipes on its standard streams and, when asked, enters its working
// directory. `dup2` onto 0, 1 and 2 clears close-on-exec on the copies only; every other pipe end
// the parent holds, on any thread, stays closed in the child.
void add_stream_and_directory_actions(file_actions& actions, child_streams streams,
                                      const spawn_request& request) {
    check(::posix_spawn_file_actions_adddup2(&actions.value, streams.in, STDIN_FILENO),
          "cannot prepare the child's standard input");
    check(::posix_spawn_file_actions_adddup2(&actions.value, streams.out, STDOUT_FILENO),
          "cannot prepare the child's standard output");
    check(::posix_spawn_file_actions_adddup2(&actions.value, streams.err, STDERR_FILENO),
          "cannot prepare the child's standard error");
    if (request.working_directory) {
        // glibc 2.29 and later; the directory is entered before the program is looked for, so a
        // relative program path is made absolute first (see `command::run`).
        check(::posix_spawn_file_actions_addchdir_np(&actions.value,
                                                     request.working_directory->c_str()),
              "cannot prepare the child's working directory");
    }
}

// What the parent changed is not the child's business: the SIGPIPE and SIGXFSZ it ignores go
// back to the default action, and the signals its threads block (the watch for interruptions
// blocks some) are unblocked. Dispositions inherited as ignored stay so (a hook under `nohup`
// still ignores SIGHUP), and caught ones are reset by the exec anyway (POSIX, "exec").
void set_signal_and_session_attributes(spawn_attributes& attributes, const sigset_t& ignored_here,
                                       bool own_session) {
    sigset_t none;
    ::sigemptyset(&none);
    check(::posix_spawnattr_setsigdefault(&attributes.value, &ignored_here),
          "cannot prepare the child's signal state");
    check(::posix_spawnattr_setsigmask(&attributes.value, &none),
          "cannot prepare the child's signal state");
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_session) {
        // A session of its own, led by the child: it has no controlling terminal, so opening
        // /dev/tty fails at once where a background process group would be stopped by SIGTTIN
        // when it read the terminal; and it leads a new process group, so that the child and
        // whatever it started can be killed with one call (posix_spawnattr_setflags(3),
        // POSIX_SPAWN_SETSID, glibc 2.26 and later).
        flags |= POSIX_SPAWN_SETSID;
    }
    check(::posix_spawnattr_setflags(&attributes.value, flags),
          "cannot prepare the child's signal state");
}

// Starts the child with `posix_spawn`, in this process's namespaces, and returns its id.
native_process start_plain(const spawn_request& request, const program_image& program,
                           child_streams streams, const sigset_t& ignored_here) {
    file_actions actions;
    add_stream_and_directory_actions(actions, streams, request);
    spawn_attributes attributes;
    set_signal_and_session_attributes(attributes, ignored_here, request.own_session);

    // `posix_spawn` takes a name without a slash as a path from the current directory, and only
    // `posix_spawnp` searches PATH. glibc reports exec failures (ENOENT, EACCES, ENOEXEC) as the
    // result here rather than as a child exiting with 127.
    const child_image image = program.image();
    pid_t pid = -1;
    const int rc = request.search_path
                       ? ::posix_spawnp(&pid, program.path().c_str(), &actions.value,
                                        &attributes.value, image.argv, image.envp)
                       : ::posix_spawn(&pid, program.path().c_str(), &actions.value,
                                       &attributes.value, image.argv, image.envp);
    if (rc != 0) {
        throw os_error("cannot start " + quote(program.path()), rc);
    }
    return pid;
}

}  // namespace

spawned_child spawn(const spawn_request& request) {
    const sigset_t& ignored_here = prepare_for_children();
    standard_pipes pipes = make_standard_pipes();
    const program_image program(request);
    // A hermetic child is made by a clone of its own (see isolation_linux.hpp), and is moved into
    // its group once started; any other is born in its group where the system allows it.
    std::optional<native_process> in_group;
    if (!request.isolated && request.cgroup != invalid_handle) {
        in_group = start_in_group(request, program.image(), child_ends(pipes), ignored_here,
                                  request.cgroup);
    }
    const native_process pid =
        in_group ? *in_group
        : request.isolated
            ? start_isolated(request, program.image(), child_ends(pipes), ignored_here)
            : start_plain(request, program, child_ends(pipes), ignored_here);
    // The child-side ends close as `pipes` goes out of scope, after the child holds its copies.
    return {pid,
            request.own_session,
            unique_handle(),
            in_group.has_value(),
            std::move(pipes.stdin_write),
            std::move(pipes.stdout_read),
            std::move(pipes.stderr_read)};
}

}  // namespace detail

}  // namespace testkit
