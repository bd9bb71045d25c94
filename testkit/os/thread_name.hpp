#pragma once

#include <string>
#include <string_view>

namespace testkit {

// Names the calling thread, as debuggers, `top -H` and crash reports show it. The name is cut to
// the system's limit (15 bytes on Linux) at a UTF-8 character boundary. Returns whether the
// system took it.
bool set_current_thread_name(std::string_view name) noexcept;

// The most bytes of a name that the system keeps: 15 on Linux. Windows keeps far more (a thread
// description is a counted string), so names are not cut to Linux's limit there.
std::size_t thread_name_limit() noexcept;

// The calling thread's name as the system holds it, or empty when it cannot be read.
std::string current_thread_name();

}  // namespace testkit
