/*
 * Converts to local time with `localtime_s`, which fills the caller's own struct.
 */
#include <time.h>

#include "testkit/os/clock.hpp"

namespace testkit {

std::tm local_time(std::time_t when) noexcept {
    std::tm local{};
    ::localtime_s(&local, &when);
    return local;
}

}  // namespace testkit
