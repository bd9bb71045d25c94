#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "testkit/os/containment.hpp"
#include "testkit/os/interrupt.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/signal_name_posix.hpp"
#include "testkit/os/thread_name.hpp"

namespace testkit {

struct interrupt_watch::state {
    std::function<void(int)> on_interrupt;
    sigset_t watched;  // The signals that interrupt the run.
    sigset_t awaited;  // Those, and the one that wakes the watcher to stop.
    int wake_signal = 0;
    sigset_t previous_mask;
    std::atomic<int> signal{0};
    std::atomic<bool> stopping{false};
    std::chrono::steady_clock::time_point first_at;  // When the first signal came; the watcher's.
    std::thread watcher;
};

namespace {

// The signals whose default action ends the process without a core file, and SIGQUIT and
// SIGXCPU (a CPU time limit reached): each would end the run without a word and leave its hook,
// its home and what the hook started. Other signals that end a process (SIGSEGV, SIGABRT, ...)
// report a fault of the run itself and keep their default action. SIGXFSZ is ignored instead
// (see `command::run`), so that a write past the file size limit fails and is reported. The
// real-time signals are added at run time, since SIGRTMIN is not a constant; the first of them
// wakes the watcher.
constexpr int watched_signals[] = {SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                                   SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSTKFLT, SIGXCPU};

bool inherited_as_ignored(int signal) {
    struct sigaction action {};
    return ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// Takes the watched signals as they come, in a thread of its own, where anything may be done
// (unlike in a signal handler). The owner stops it with the wake signal, sent to this thread
// alone, so that ending a run never waits for a polling interval.
void watch(interrupt_watch::state& state) {
    set_current_thread_name("interrupt watch");
    while (!state.stopping.load()) {
        const int signal = ::sigwaitinfo(&state.awaited, nullptr);
        if (signal <= 0 || signal == state.wake_signal) {
            continue;
        }
        if (signal == SIGCONT) {
            // Not an interruption: the process was stopped and goes on. Only the bounds on
            // ending what the hooks left need to know (see `leftover_deadline`).
            detail::note_continued();
            continue;
        }
        int expected = 0;
        if (!state.signal.compare_exchange_strong(expected, signal)) {
            // A terminal that closes sends SIGHUP more than once (the kernel to the foreground
            // group, the shell to its jobs), moments apart: a repeated SIGHUP is the same event.
            const auto since_first = std::chrono::steady_clock::now() - state.first_at;
            if (signal == SIGHUP && expected == SIGHUP && since_first < std::chrono::seconds(1)) {
                continue;
            }
            // A second signal while the first is being handled: the user means it.
            interrupt_watch::end_by(signal);
        }
        state.first_at = std::chrono::steady_clock::now();
        // The run hears of it first, so that every test whose hook dies from here on is
        // reported as interrupted: the killing below may take a while.
        try {
            state.on_interrupt(signal);
        } catch (...) {
            // The run is ending anyway; what went wrong in telling it must not end it sooner.
        }
        interrupt_children();
    }
}

}  // namespace

interrupt_watch::interrupt_watch(std::function<void(int)> on_interrupt)
    : state_(std::make_unique<state>()) {
    state_->on_interrupt = std::move(on_interrupt);
    ::sigemptyset(&state_->watched);
    // The first real-time signal that the C library leaves to programs (signal(7)).
    state_->wake_signal = SIGRTMIN;
    const auto watch_unless_ignored = [this](int signal) {
        if (!inherited_as_ignored(signal)) {
            ::sigaddset(&state_->watched, signal);
        }
    };
    for (const int signal : watched_signals) {
        watch_unless_ignored(signal);
    }
    for (int signal = state_->wake_signal + 1; signal <= SIGRTMAX; ++signal) {
        watch_unless_ignored(signal);
    }
    state_->awaited = state_->watched;
    ::sigaddset(&state_->awaited, state_->wake_signal);
    // Taken too, though it interrupts nothing: blocking SIGCONT keeps no stopped process from
    // going on (signal(7)), and the watcher counts each continuation.
    ::sigaddset(&state_->awaited, SIGCONT);
    // Blocked here, in the main thread before any other starts, so that every later thread
    // inherits the mask and only the watcher ever takes these signals. Children get an empty
    // mask back when they start.
    ::pthread_sigmask(SIG_BLOCK, &state_->awaited, &state_->previous_mask);
    state_->watcher = std::thread(watch, std::ref(*state_));
    own_sessions_for_children(true);
}

interrupt_watch::~interrupt_watch() {
    own_sessions_for_children(false);
    state_->stopping = true;
    // Stays pending, since the watcher blocks it, if the watcher is not waiting yet.
    ::pthread_kill(state_->watcher.native_handle(), state_->wake_signal);
    state_->watcher.join();
    ::pthread_sigmask(SIG_SETMASK, &state_->previous_mask, nullptr);
}

void interrupt_watch::end_by(int signal) noexcept {
    // Only calls that take no lock: this also runs on the watcher while another thread may hold
    // any lock of the process, the standard streams' among them (a report blocked on a full
    // pipe), so nothing here flushes or allocates (signal-safety(7)). A run that ends by SIGQUIT
    // or SIGXCPU was asked to stop, not found broken: it leaves no core file behind, where the
    // default action would write one.
    if (signal == SIGQUIT || signal == SIGXCPU) {
        const struct rlimit no_core {};
        ::setrlimit(RLIMIT_CORE, &no_core);
    }
    ::signal(signal, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // Not reached for the signals watched here, whose default action ends the process.
    ::_exit(128 + signal);
}

std::string interrupt_watch::describe(int signal) {
    return "signal " + std::to_string(signal) + detail::signal_name_suffix(signal);
}

}  // namespace testkit
