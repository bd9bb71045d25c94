/*
 * Asks isatty about standard output; the stream mode needs no change here.
 */
#include <unistd.h>

#include "testkit/os/terminal.hpp"

namespace testkit {

bool stdout_is_terminal() noexcept {
    return ::isatty(STDOUT_FILENO) == 1;
}

void use_binary_standard_streams() noexcept {}

}  // namespace testkit
