#pragma once

#include <ctime>

namespace testkit {

// `when` broken down in the local time zone, as the system's thread-safe call gives it
// (`localtime_r`, `localtime_s`); all zero when the system cannot tell.
std::tm local_time(std::time_t when) noexcept;

}  // namespace testkit
