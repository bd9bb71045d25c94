/*
 * Puts a child's end into words on POSIX, where signal 0 stands for an ordinary exit with a code.
 */
#include <string>

#include "testkit/os/exit_status.hpp"
#include "testkit/os/signal_name_posix.hpp"

namespace testkit {

std::string exit_status::to_string() const {
    if (signal_ == 0) {
        return "exit status: " + std::to_string(code_);
    }
    std::string text = "signal: " + std::to_string(signal_) + detail::signal_name_suffix(signal_);
    if (core_dumped_) {
        text += " (core dumped)";
    }
    return text;
}

}  // namespace testkit
