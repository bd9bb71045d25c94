/*
 * Queries the console API about standard output and switches both output streams to binary.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "testkit/os/terminal.hpp"
#include "testkit/os/windows.hpp"

namespace testkit {

bool stdout_is_terminal() noexcept {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void use_binary_standard_streams() noexcept {
    // Flushing first writes out text buffered so far under the old mode.
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace testkit
