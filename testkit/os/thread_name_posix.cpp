#include <pthread.h>

#include <string>

#include "testkit/os/thread_name.hpp"
#include "testkit/os/utf8.hpp"

namespace testkit {

namespace {

// Linux keeps 16 bytes including the terminating NUL; `pthread_setname_np` fails with ERANGE
// for anything longer and then sets nothing at all.
constexpr std::size_t name_limit = 15;

}  // namespace

std::size_t thread_name_limit() noexcept {
    return name_limit;
}

bool set_current_thread_name(std::string_view name) noexcept {
    char buffer[name_limit + 1] = {};
    const std::string_view cut = truncate_utf8(name, name_limit);
    cut.copy(buffer, cut.size());
    return ::pthread_setname_np(::pthread_self(), buffer) == 0;
}

std::string current_thread_name() {
    char buffer[64] = {};
    if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) {
        return {};
    }
    return buffer;
}

}  // namespace testkit
