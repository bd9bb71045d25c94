#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "testkit/os/system.hpp"

namespace testkit {

bool stdout_is_terminal() noexcept {
    return ::isatty(STDOUT_FILENO) == 1;
}

void use_binary_standard_streams() noexcept {}

void use_thread_stack_size(std::size_t bytes) noexcept {
    // The attributes that threads created without their own take, std::thread's among them
    // (pthread_setattr_default_np(3), glibc 2.18 and later). A failure leaves glibc's choice.
    pthread_attr_t attributes;
    if (::pthread_getattr_default_np(&attributes) != 0) {
        return;
    }
    if (::pthread_attr_setstacksize(&attributes, bytes) == 0) {
        ::pthread_setattr_default_np(&attributes);
    }
    ::pthread_attr_destroy(&attributes);
}

std::tm local_time(std::time_t when) noexcept {
    std::tm local{};
    ::localtime_r(&when, &local);
    return local;
}

}  // namespace testkit
