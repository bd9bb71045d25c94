/*
 * Asks for the console mode, which fails for a file or pipe.
 */
#include "testkit/terminal.hpp"
#include "testkit/windows.hpp"

namespace testkit {

bool stdout_is_terminal() noexcept {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace testkit
