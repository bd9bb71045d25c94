#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The whole run interrupted from outside: Ctrl-C at a terminal, a cancelled CI job, a closed
// terminal, a process that signals its parent.
namespace testkit {

// Watches, for as long as it lives, for the signals that would otherwise end the run without a
// word (on POSIX: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT and the real-time ones after SIGRTMIN, which
// wakes the watcher when it is to stop; on Windows: Ctrl-C, Ctrl-Break and the console's
// closing). On the first, on a thread of its own, it calls `on_interrupt`, then kills every child
// process started through `command` (with its process group on POSIX, and the orphans that came
// back to this process) and makes later starts fail. A second one ends the process at once, by
// that signal; a SIGHUP within a second of a first SIGHUP is taken as the same one, since a
// closing terminal sends it more than once. A signal that the process inherited as ignored (as
// under `nohup`) stays ignored and is not watched.
//
// One at a time, in the process's main thread, before any other thread starts: on POSIX the
// signals are blocked in every thread and taken by a watcher thread.
class interrupt_watch {
  public:
    explicit interrupt_watch(std::function<void(int)> on_interrupt);
    ~interrupt_watch();
    interrupt_watch(const interrupt_watch&) = delete;
    interrupt_watch& operator=(const interrupt_watch&) = delete;

    // Ends the process at once by `signal`, as if it had never been caught, so that a shell sees
    // 128 plus its number (on Windows, with STATUS_CONTROL_C_EXIT). Flushes nothing and takes no
    // lock, so that it also ends a process whose other threads hold locks: whoever calls it after
    // an orderly end flushes the standard streams first.
    [[noreturn]] static void end_by(int signal) noexcept;

    // "signal 2 (SIGINT)", or on Windows "Ctrl-C", for reports.
    static std::string describe(int signal);

    struct state;

  private:
    std::unique_ptr<state> state_;
};

}  // namespace testkit
