#include "testkit/os/containment.hpp"
#include "testkit/os/interrupt.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/windows.hpp"

namespace testkit {

struct interrupt_watch::state {
    std::function<void(int)> on_interrupt;
    // The console event plus one, so that 0 (CTRL_C_EVENT) is not taken for "none".
    std::atomic<int> signal{0};
};

namespace {

// The one watch that the console handler reports to. SetConsoleCtrlHandler takes a plain
// function, so the state is reached through here.
std::atomic<interrupt_watch::state*> current_watch{nullptr};

// Runs on a thread that the system starts for the event. For the console's closing the process
// ends when this returns (or after about five seconds), so it waits there for the harness, which
// ends the process itself (Microsoft, "HandlerRoutine callback function").
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    interrupt_watch::state* state = current_watch.load();
    if (state == nullptr) {
        return FALSE;
    }
    const int signal = static_cast<int>(event) + 1;
    int expected = 0;
    if (!state->signal.compare_exchange_strong(expected, signal)) {
        interrupt_watch::end_by(signal);
    }
    // The run hears of it first, so that every test whose hook dies from here on is reported
    // as interrupted.
    try {
        state->on_interrupt(signal);
    } catch (...) {
        // The run is ending anyway.
    }
    interrupt_children();
    if (event == CTRL_CLOSE_EVENT) {
        ::Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

interrupt_watch::interrupt_watch(std::function<void(int)> on_interrupt)
    : state_(std::make_unique<state>()) {
    state_->on_interrupt = std::move(on_interrupt);
    current_watch = state_.get();
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

interrupt_watch::~interrupt_watch() {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    current_watch = nullptr;
}

void interrupt_watch::end_by(int) noexcept {
    // At once, and without a lock that another thread may hold: ExitProcess would run the C
    // run time's exit handlers and the DLLs' detach routines under the loader lock, and a
    // flush would wait for a thread blocked writing the report. What a console program ended by
    // Ctrl-C reports (ntstatus.h: STATUS_CONTROL_C_EXIT).
    ::TerminateProcess(::GetCurrentProcess(), 0xC000013A);
    // TerminateProcess does not return for the calling process; should it fail, this still ends
    // the process with the same status.
    ::ExitProcess(0xC000013A);
}

std::string interrupt_watch::describe(int signal) {
    switch (signal - 1) {
        case CTRL_C_EVENT:
            return "Ctrl-C";
        case CTRL_BREAK_EVENT:
            return "Ctrl-Break";
        case CTRL_CLOSE_EVENT:
            return "the console closing";
        default:
            return "console event " + std::to_string(signal - 1);
    }
}

}  // namespace testkit
