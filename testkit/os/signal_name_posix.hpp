#pragma once

#include <string.h>

#include <string>

namespace testkit::detail {

// " (SIGINT)" for signal 2, in the words of glibc's table of signal abbreviations
// (sigabbrev_np(3), glibc 2.32); empty for a number without one. Every message that names a
// signal takes its name from here.
inline std::string signal_name_suffix(int signal) {
    const char* abbrev = ::sigabbrev_np(signal);
    return abbrev != nullptr ? std::string(" (SIG") + abbrev + ')' : std::string();
}

}  // namespace testkit::detail
