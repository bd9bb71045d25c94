#pragma once

namespace testkit {

// Whether the process's standard output is a terminal (a console on Windows).
bool stdout_is_terminal() noexcept;

}  // namespace testkit
