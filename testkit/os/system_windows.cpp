#include <fcntl.h>
#include <io.h>
#include <time.h>

#include <cstdio>

#include "testkit/os/system.hpp"
#include "testkit/os/windows.hpp"

namespace testkit {

bool stdout_is_terminal() noexcept {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void use_binary_standard_streams() noexcept {
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void use_thread_stack_size(std::size_t) noexcept {
    // Threads get the stack size that the executable's header names, whatever the environment.
}

std::tm local_time(std::time_t when) noexcept {
    std::tm local{};
    ::localtime_s(&local, &when);
    return local;
}

}  // namespace testkit
