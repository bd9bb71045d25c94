#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "testkit/os/containment.hpp"
#include "testkit/os/proc_stat_linux.hpp"
#include "testkit/os/retry_posix.hpp"
#include "testkit/os/shell_line.hpp"
#include "testkit/os/whole_file_posix.hpp"

// Finding and ending what a child left running, on Linux. Only two kinds of process are ever
// signalled by id here: a child of this process that it has not reaped, whose id nobody else can
// free, and a process pinned by a pidfd whose parent was confirmed after the pidfd was opened.
// Any other id read from /proc may have gone to a stranger by the time it is used.
namespace testkit::detail {

namespace {

using clock = std::chrono::steady_clock;

// Reads a whole file of /proc into `text`. False when it cannot be opened or read.
bool read_proc_file(const char* path, std::string& text) {
    return read_whole_file(AT_FDCWD, path, text);
}

// The decimal numbers in `text`, separated by blanks.
void append_ids(std::string_view text, std::vector<pid_t>& ids) {
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of(" \n");
        if (start == std::string_view::npos) {
            return;
        }
        text.remove_prefix(start);
        pid_t id = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        if (ec != std::errc() || end == text.data()) {
            return;
        }
        ids.push_back(id);
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    }
}

// Whether /proc describes this process's own pid namespace: a /proc mounted for another one (as
// under `unshare --pid --fork` without `--mount-proc`) names other processes by the same
// numbers, so its lists would lead to strangers. /proc/self resolves to this process's id as the
// mounted namespace numbers it (proc(5), "/proc/self"). Checked once: neither changes in a run.
bool proc_is_ours() {
    static const bool ours = [] {
        char target[32];
        const ssize_t n = ::readlink("/proc/self", target, sizeof target - 1);
        return n > 0 &&
               std::string_view(target, static_cast<std::size_t>(n)) == std::to_string(::getpid());
    }();
    return ours;
}

// Whether the kernel lists a process's children in /proc/<pid>/task/<tid>/children, which only
// kernels built with CONFIG_PROC_CHILDREN do (proc(5)). Checked once.
bool kernel_lists_children() {
    static const bool lists = [] {
        const std::string path = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
        return ::access(path.c_str(), F_OK) == 0;
    }();
    return lists;
}

// The children of `pid`, of all its threads, from their children files. Nothing when they cannot
// be read. A thread that ends hands its children to another thread of its process; when one of
// the threads went while they were read, they are read again, so that no child is missed by
// moving from a thread not read yet to one read already.
std::optional<std::vector<pid_t>> children_from_tasks(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::string text;
    for (int attempt = 0; attempt < 3; ++attempt) {
        DIR* dir = ::opendir(tasks.c_str());
        if (dir == nullptr) {
            return std::nullopt;
        }
        const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
        std::vector<pid_t> children;
        bool complete = true;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const std::string path = tasks + '/' + entry->d_name + "/children";
            if (!read_proc_file(path.c_str(), text)) {
                complete = false;
                break;
            }
            append_ids(text, children);
        }
        if (complete) {
            return children;
        }
    }
    return std::nullopt;
}

// When the run's first child started, in the clock ticks of /proc/<pid>/stat's start time; set
// once, before that start.
std::atomic<unsigned long long> first_start_ticks{0};

unsigned long long ticks_since_boot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto per_second = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    return static_cast<unsigned long long>(now.tv_sec) * per_second +
           static_cast<unsigned long long>(now.tv_nsec) * per_second / 1'000'000'000ULL;
}

// The children of this process by a walk of every process's stat file: the fallback for kernels
// without the children files, and costly on a busy host, so only taken when a child is known to
// exist that is not accounted for.
std::vector<pid_t> children_by_walk() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return children;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(proc, ::closedir);
    while (const dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        const std::string_view name = entry->d_name;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
            name.data() + name.size()) {
            continue;
        }
        if (const std::optional<stat_fields> found = stat_of(pid); found && found->parent == self) {
            children.push_back(pid);
        }
    }
    return children;
}

// How long a command line a report shows, in bytes as read: a process's arguments may run to
// megabytes, and a report names it to be recognised.
constexpr std::size_t shown_command_line_limit = 512;

}  // namespace

// `pid` as a report names it: its id and its arguments as shell words, read from
// /proc/<pid>/cmdline, whose arguments each end with a NUL (proc(5)); a process without
// arguments (a kernel thread, or one that is ending) by the name in its stat, in brackets, as ps
// shows it.

process_description describe_process(pid_t pid) {
    process_description described{std::to_string(pid), {}};
    std::string text;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    if (read_proc_file(path, text) && !text.empty()) {
        const bool cut = text.size() > shown_command_line_limit;
        text.resize(std::min(text.size(), shown_command_line_limit));
        std::string_view rest = text;
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find('\0'), rest.size());
            if (!described.command_line.empty()) {
                described.command_line += ' ';
            }
            described.command_line += shell_word(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        if (cut) {
            described.command_line += " ...";
        }
        return described;
    }
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    if (read_proc_file(path, text)) {
        const std::size_t open = text.find('(');
        const std::size_t close = text.rfind(')');
        if (open != std::string::npos && close != std::string::npos && open < close) {
            described.command_line =
                '[' + shell_word(std::string_view(text).substr(open + 1, close - open - 1)) + ']';
        }
    }
    return described;
}

namespace {

// pidfd_open(2) and pidfd_send_signal(2), Linux 5.3 and 5.1, by number: glibc 2.36 wraps them,
// older ones do not.
unique_handle open_pidfd(pid_t pid) noexcept {
    return unique_handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

void signal_pidfd(const unique_handle& pidfd, int signal) noexcept {
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0);
}

// Whether the process behind `pidfd` has ended: its pidfd then reads as ready (pidfd_open(2)).
bool has_exited(const unique_handle& pidfd) noexcept {
    pollfd ready{pidfd.get(), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
}

// A process below this one that is being stopped: an own child (no pidfd needed, its id is
// held until this process reaps it) or a deeper one, pinned by its pidfd.
struct held_process {
    pid_t pid;
    unique_handle pidfd;  // Empty for an own child.

    void signal(int number) const noexcept {
        if (pidfd) {
            signal_pidfd(pidfd, number);
        } else {
            ::kill(pid, number);
        }
    }
    // Stopped, ended, or gone: in any case it forks no more. A process asleep in the kernel
    // without a wake-up by signals ('D', as a parent waiting in vfork(2)) counts too: it acts on
    // the SIGSTOP it was sent before it runs another instruction of its own, so its list of
    // children only grows by a fork already under way, whose child the next round finds.
    bool is_still() const {
        if (pidfd && has_exited(pidfd)) {
            return true;
        }
        const std::optional<stat_fields> found = stat_of(pid);
        return !found || found->state == 'T' || found->state == 't' || found->state == 'Z' ||
               found->state == 'X' || found->state == 'D';
    }
    // Whether the process that `pid` named when it was taken in still does: an own child is
    // held by this process until it reaps it; a deeper one only while its pidfd says it runs.
    bool still_named() const noexcept { return !pidfd || !has_exited(pidfd); }
};

// The longest pause between two passes over processes that are not still yet: short, since a
// process that is being continued by another may show as still for a moment only.
constexpr std::chrono::microseconds longest_pause{2000};

// How many passes a process that does not stop is waited for before it is killed all the same.
constexpr int passes_to_wait = 4;

}  // namespace

std::vector<native_process> adopt_orphans() {
    // The children this process had before it started any: a process keeps its children across
    // an exec, so a shell's background job (`sleep 300 & exec run`) or the other end of a process
    // substitution (`run > >(tee log)`) is one. They are none of the run's business. Listed
    // before this process becomes the reaper, so that no orphan is among them yet; `waitid`
    // tells first, without /proc, whether there is any child at all.
    std::vector<native_process> existing;
    if (has_children()) {
        existing = own_children().value_or(std::vector<native_process>{});
    }
    // From now on a child of this process may be a run's leftover; what started before cannot be.
    first_start_ticks = ticks_since_boot();
    // As the children's subreaper, this process becomes the parent of every orphan below it,
    // rather than init, so that what a child leaves running (a background process, a daemon that
    // left its session by a double fork) can still be found, ended and reaped, and is signalled
    // only while it is an unreaped child (prctl(2), PR_SET_CHILD_SUBREAPER).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return existing;
}

bool came_from_elsewhere(native_process process, bool children_lead_sessions) {
    // An orphan of this process's own session cannot descend from a child that led a session of
    // its own: no process can move into another session (setpgid(2), setsid(2)). One that
    // started before the first child did cannot descend from any. Either came back to this
    // process from what its own caller started (a shell's `( sleep 1; sleep 300 & ) & exec run`).
    // A process that is gone is no one's leftover any more.
    const std::optional<stat_fields> found = stat_of(process);
    if (!found) {
        return false;
    }
    return (children_lead_sessions && found->session == ::getsid(0)) ||
           found->start_time < first_start_ticks.load();
}

bool has_children() noexcept {
    // WNOHANG|WNOWAIT looks without reaping: ECHILD says that there is no child at all, running
    // or ended (waitid(2)).
    siginfo_t info{};
    return retry_on_eintr([&] { return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT); }) ==
           0;
}

std::optional<std::vector<native_process>> own_children() {
    count_operation(counted_operation::child_listing);
    if (!proc_is_ours()) {
        return std::nullopt;
    }
    if (kernel_lists_children()) {
        return children_from_tasks(::getpid());
    }
    return children_by_walk();
}

void stop_and_kill(std::span<const native_process> children, const leftover_deadline& deadline,
                   leftover_tally& tally) {
    // A process that keeps forking outruns any killing from the top down that hands its children
    // to the next round, and one that waits to be still before the next is looked at loses to
    // processes that keep continuing each other (SIGCONT). So the tree is walked in passes, none
    // of which waits for anything: a process that is not still is asked to stop again and looked
    // at in the next pass; one that is still (a stopped process forks no more, so its list of
    // children is then complete) has its children pinned and stopped, and is then named and
    // killed at once, so that it continues nobody. A deeper process is pinned by a pidfd and kept
    // only if its parent is still the process it was listed under. At the bound, whatever is held
    // and not killed yet is killed all the same; what it started comes back to this process.
    std::vector<held_process> held;
    std::unordered_set<pid_t> known;
    held.reserve(children.size());
    for (const native_process child : children) {
        held.push_back({child, unique_handle()});
        known.insert(child);
        ::kill(child, SIGSTOP);
    }
    std::vector<bool> killed(held.size(), false);
    // How many passes each has been seen running since it was asked to stop.
    std::vector<int> running_for(held.size(), 0);
    const auto kill_held = [&](std::size_t i) {
        // Named while it is still: once killed it has no arguments left to show. One that had
        // ended by itself (a zombie) was not left running. One that an earlier round named, and
        // that came back to this process as its parent died, is not named again.
        if (held[i].still_named()) {
            const std::optional<stat_fields> found = stat_of(held[i].pid);
            if (found && !on_its_way_out(*found)) {
                tally.note(held[i].pid);
            }
        }
        held[i].signal(SIGKILL);
        killed[i] = true;
    };
    // Should memory run out on the way, what is held is not left stopped for good: it is killed.
    struct kill_on_unwind {
        std::vector<held_process>& held;
        std::vector<bool>& killed;
        ~kill_on_unwind() {
            if (std::uncaught_exceptions() != 0) {
                for (std::size_t i = 0; i < held.size(); ++i) {
                    if (!killed[i]) {
                        held[i].signal(SIGKILL);
                    }
                }
            }
        }
    } unwinding{held, killed};
    auto pause = std::chrono::microseconds(50);
    std::size_t left = held.size();
    while (left != 0) {
        if (deadline.kill_only() || !kernel_lists_children()) {
            for (std::size_t i = 0; i < held.size(); ++i) {
                if (!killed[i]) {
                    kill_held(i);
                }
            }
            return;
        }
        bool progress = false;
        // The bound is looked at before each process, not only each pass: on a machine that a
        // storm keeps busy, one pass may take longer than the whole bound.
        for (std::size_t i = 0; i < held.size() && !deadline.kill_only(); ++i) {
            if (killed[i]) {
                continue;
            }
            // One that other processes keep continuing may never be seen still: after a few
            // passes its children are taken as they are, and those it starts meanwhile come back
            // to this process once it is dead, for the next round.
            if (!held[i].is_still() && ++running_for[i] < passes_to_wait) {
                held[i].signal(SIGSTOP);
                continue;
            }
            for (const pid_t pid :
                 children_from_tasks(held[i].pid).value_or(std::vector<pid_t>{})) {
                if (known.contains(pid)) {
                    continue;
                }
                unique_handle pidfd = open_pidfd(pid);
                const std::optional<stat_fields> found = stat_of(pid);
                // In this order: the pidfd's process still runs after its stat was read, so the
                // stat was its own; and the parent is still the process it was taken in as after
                // that, so the id it was listed and confirmed under was not yet another's. (A
                // parent that ignores SIGCHLD has its children reaped as they end, stopped or not;
                // a pinned parent's id is free as soon as it has ended.)
                if (!pidfd || !found || found->parent != held[i].pid || has_exited(pidfd) ||
                    !held[i].still_named()) {
                    continue;
                }
                // Room first, so that a process is never stopped without being held.
                held.reserve(held.size() + 1);
                killed.reserve(killed.size() + 1);
                running_for.reserve(running_for.size() + 1);
                known.insert(pid);
                signal_pidfd(pidfd, SIGSTOP);
                held.push_back({pid, std::move(pidfd)});
                killed.push_back(false);
                running_for.push_back(0);
                ++left;
            }
            kill_held(i);
            --left;
            progress = true;
        }
        if (progress) {
            pause = std::chrono::microseconds(50);
        } else {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, longest_pause);
        }
    }
}

std::vector<process_description> holders_of(const child_identity&,
                                            std::span<const native_handle> pipes) {
    // Both ends of a pipe are one inode of pipefs, which a descriptor of it shows in /proc as
    // the link "pipe:[INODE]" (proc(5), /proc/<pid>/fd). Every process's descriptors are looked
    // at, since a holder may be anywhere by now; only those this process may read are seen.
    std::vector<process_description> holders;
    if (!proc_is_ours()) {
        return holders;
    }
    std::vector<std::string> links;
    for (const native_handle pipe : pipes) {
        struct stat status {};
        if (::fstat(pipe, &status) == 0) {
            links.push_back("pipe:[" + std::to_string(status.st_ino) + "]");
        }
    }
    DIR* proc = links.empty() ? nullptr : ::opendir("/proc");
    if (proc == nullptr) {
        return holders;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(proc, ::closedir);
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        const std::string_view name = entry->d_name;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
                name.data() + name.size() ||
            pid == self) {
            continue;
        }
        const std::string fds = "/proc/" + std::string(name) + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (dir == nullptr) {
            continue;
        }
        const std::unique_ptr<DIR, int (*)(DIR*)> fd_closer(dir, ::closedir);
        while (const dirent* fd = ::readdir(dir)) {
            if (fd->d_name[0] == '.') {
                continue;
            }
            char target[64];
            const std::string link = fds + '/' + fd->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            if (n > 0 &&
                std::ranges::find(links, std::string_view(target, static_cast<std::size_t>(n))) !=
                    links.end()) {
                holders.push_back(describe_process(pid));
                break;
            }
        }
    }
    return holders;
}

std::string process_id_text(native_process process) {
    return std::to_string(process);
}

void kill_child(native_process process) noexcept {
    ::kill(process, SIGKILL);
}

bool has_ended(native_process process) noexcept {
    // By its pidfd, which reads as ready once every thread of the process has ended: a process
    // whose first thread has ended while others go on shows as a zombie in /proc, yet runs.
    const unique_handle pidfd = open_pidfd(process);
    if (!pidfd) {
        return errno == ESRCH;
    }
    return has_exited(pidfd);
}

bool reap_child(native_process process, const leftover_deadline& deadline) noexcept {
    // Without a wait that blocks: a child traced by a process outside the run is handed back
    // only once its tracer has waited for it, which may be never; it has ended all the same, and
    // is left to a later sweep. ECHILD: nothing left to wait for.
    auto pause = std::chrono::microseconds(50);
    const auto reaped = [&] {
        siginfo_t info{};
        const int rc = retry_on_eintr(
            [&] { return ::waitid(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOHANG); });
        return rc != 0 || info.si_pid != 0;
    };
    while (true) {
        if (reaped()) {
            return true;
        }
        if (has_ended(process)) {
            return reaped();
        }
        if (deadline.passed()) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

}  // namespace testkit::detail
