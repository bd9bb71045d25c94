#pragma once

// The start of a child in its control group from its first instruction (Linux 5.7, clone3 with
// CLONE_INTO_CGROUP), for `spawn` when the child has a group of its own (see control_group.hpp).

#include <signal.h>

#include <optional>

#include "testkit/os/handle.hpp"
#include "testkit/os/isolation_linux.hpp"
#include "testkit/os/native_process.hpp"
#include "testkit/os/process_platform.hpp"

namespace testkit::detail {

// Starts `request` (with `image`, made from it) as a child of this process, as `spawn` does with
// posix_spawn (the same streams, signal state, session, working directory and search of PATH),
// but born in the control group whose directory is `group`: whatever it forks, however early, is
// in the group too. Signals in `to_default` get their default action back. Returns its id;
// nothing where the system refuses to start a child into a group (a kernel before 5.7, or a
// seccomp filter that refuses clone3), and then never again in this process: the caller starts
// it otherwise. Throws `os_error` when the program cannot be started; no child is left then.
std::optional<native_process> start_in_group(const spawn_request& request, child_image image,
                                             child_streams streams, const sigset_t& to_default,
                                             native_handle group);

// Whether the system refused to start a child into its group, so that children are started
// first and moved into their groups then (what they fork at once may be left outside). Not said
// on standard error, where it would change the output of every run in a container that refuses
// clone3; this is where the run's tests and diagnostics learn which start was used.
bool starts_into_groups_refused() noexcept;

}  // namespace testkit::detail
