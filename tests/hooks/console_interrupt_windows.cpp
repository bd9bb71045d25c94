// Presses Ctrl-C at a console for the tests, on Windows: `console_interrupt READY PROGRAM ARGS...`
// starts PROGRAM with ARGS on this program's console, waits until the file READY exists (a hook
// of PROGRAM's writes it when it runs), generates Ctrl-C there, and exits with PROGRAM's exit
// code. Its standard streams pass through to PROGRAM, so a test captures PROGRAM's output.
//
// It exits 70 with a line on standard error when it cannot do its part: PROGRAM could not start,
// ended before READY appeared, or the event could not be generated.
//
// Every process attached to the console gets the event: PROGRAM, and this program, which takes it
// and carries on. The tests start it on a console without a window (CREATE_NO_WINDOW), where Wine
// generates Ctrl-C too (it does not on the console of a program started from a Linux shell, with
// ERROR_INVALID_ACCESS). PROGRAM's own children start on consoles of their own and do not get
// the event, so only PROGRAM can end them.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Ends this program with a line that says what it was doing, the system's error code and its
// text.
[[noreturn]] void die(const char* what) {
    const DWORD code = ::GetLastError();
    char text[512] = "";
    ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     text, sizeof text, nullptr);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    std::fprintf(stderr, "console_interrupt: %s: error %lu: %s\n", what, code, message.c_str());
    std::exit(70);
}

// Takes the Ctrl-C that this program generates, so that it lives on to report PROGRAM's exit.
BOOL WINAPI take_the_event(DWORD event) {
    return event == CTRL_C_EVENT ? TRUE : FALSE;
}

// Quotes each argument; the tests pass none with a quote or a trailing backslash, which would
// need the escapes of "Parsing C Command-Line Arguments".
std::wstring command_line(int argc, wchar_t** argv) {
    std::wstring line;
    for (int i = 2; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg.find(L'"') != std::wstring::npos || (!arg.empty() && arg.back() == L'\\')) {
            std::fprintf(stderr, "console_interrupt: argument %d cannot be quoted simply\n", i);
            std::exit(70);
        }
        if (!line.empty()) {
            line += L' ';
        }
        line += L'"' + arg + L'"';
    }
    return line;
}

bool exists(const wchar_t* path) {
    return ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fputs("usage: console_interrupt READY PROGRAM [ARGS...]\n", stderr);
        return 70;
    }
    const wchar_t* ready = argv[1];
    std::wstring line = command_line(argc, argv);

    // The streams that this program was given, which PROGRAM gets in turn.
    const HANDLE streams[] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                              ::GetStdHandle(STD_ERROR_HANDLE)};
    if (!::SetConsoleCtrlHandler(take_the_event, TRUE)) {
        die("cannot take Ctrl-C");
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = streams[0];
    startup.hStdOutput = streams[1];
    startup.hStdError = streams[2];
    for (const HANDLE stream : streams) {
        if (stream != nullptr && stream != INVALID_HANDLE_VALUE) {
            ::SetHandleInformation(stream, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        }
    }
    PROCESS_INFORMATION process = {};
    // No creation flags: PROGRAM attaches to this console, in this process group.
    if (!::CreateProcessW(argv[2], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &process)) {
        die("cannot start the program");
    }
    ::CloseHandle(process.hThread);

    // A wait for the file, not a measurement: each round ends early when PROGRAM does.
    while (!exists(ready)) {
        if (::WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) {
            std::fputs("console_interrupt: the program ended before it was ready\n", stderr);
            return 70;
        }
    }
    if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        const DWORD code = ::GetLastError();
        ::TerminateProcess(process.hProcess, 1);
        ::SetLastError(code);
        die("cannot generate Ctrl-C");
    }
    DWORD code = 0;
    if (::WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process.hProcess, &code)) {
        die("cannot wait for the program");
    }
    return static_cast<int>(code);
}
