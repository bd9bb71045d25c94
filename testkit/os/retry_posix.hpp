#pragma once

#include <cerrno>

namespace testkit::detail {

// Repeats a system call that failed with EINTR. Every blocking call of the POSIX files goes
// through here, so that a signal delivered to the process never shows up as an error.
template <class Call>
auto retry_on_eintr(Call call) {
    while (true) {
        auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

}  // namespace testkit::detail
