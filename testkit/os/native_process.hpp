#pragma once

namespace testkit::detail {

// A started child as the system knows it: its process id on POSIX, its process handle on
// Windows.
#ifdef _WIN32
using native_process = void*;
inline constexpr native_process no_process = nullptr;
#else
using native_process = int;
inline constexpr native_process no_process = -1;
#endif

}  // namespace testkit::detail
