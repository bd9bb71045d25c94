#pragma once

namespace testkit {

// Whether the process's standard output is a terminal (a console on Windows).
bool stdout_is_terminal() noexcept;

// Makes standard output and standard error carry bytes as they are: on Windows the C run time
// would otherwise turn every line feed into CR LF, also inside a failure message that must be
// shown byte for byte. Nothing to do elsewhere.
void use_binary_standard_streams() noexcept;

}  // namespace testkit
