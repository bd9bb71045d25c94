#pragma once

#include <string_view>

namespace support {

// How a hook ends abruptly: killed by a signal on POSIX; on Windows, which has no signals, with
// the status of a crash.
struct crash_kind {
    const char* label;
    std::string_view action;
    std::string_view status;
    std::string_view remark;
};

#ifdef _WIN32
inline constexpr crash_kind crashes[] = {
    {"access violation", "exit=3221225477", "exit status: 3221225477 (0xc0000005)",
     "hook ended with exit status 3221225477 (0xc0000005)"},
    // What abort() ends a program with under the Universal C Run Time, and a failed check of
    // the stack's cookie (Microsoft, "__fastfail").
    {"fast fail", "exit=3221226505", "exit status: 3221226505 (0xc0000409)",
     "hook ended with exit status 3221226505 (0xc0000409)"},
};
#else
inline constexpr crash_kind crashes[] = {
    {"killed", "signal=9", "signal: 9 (SIGKILL)", "hook ended with signal 9 (SIGKILL)"},
    {"SIGSEGV", "signal=11", "signal: 11 (SIGSEGV)", "hook ended with signal 11 (SIGSEGV)"},
    {"SIGABRT", "signal=6", "signal: 6 (SIGABRT)", "hook ended with signal 6 (SIGABRT)"},
};
#endif

}  // namespace support
