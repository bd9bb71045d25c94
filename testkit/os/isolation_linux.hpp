#pragma once

// The start of a child in namespaces of its own (Linux), for `spawn` when the run isolates its
// children (see isolation.hpp).

#include <signal.h>

#include <optional>
#include <string>

#include "testkit/os/process_platform.hpp"

namespace testkit::detail {

// The child's arguments (its program's name first) and environment, as execve takes them.
struct child_image {
    char* const* argv;
    char* const* envp;
};

// The child's ends of its three pipes.
struct child_streams {
    int in;
    int out;
    int err;
};

// Starts `request` (with `image`, made from it) as a child of this process, as `spawn` does (the
// same streams, signal state, session and working directory), but in a user, a mount and a
// network namespace of its own:
// every file system it sees is read-only but `request.writable`, and it has no network. Its ids
// are mapped to themselves. Signals in `to_default` get their default action back. Returns its
// id. Throws `os_error` naming the namespace or step that the system refused; no child is left
// then, and nothing ever runs unisolated.
// What most likely made the system refuse a namespace with `error` (an errno value), and the
// setting that governs it, for the line that refuses --hermetic; nothing when the error says
// nothing of that kind. `user_namespace`: the refusal was of the user namespace itself.
std::optional<std::string> refusal_cause(int error, bool user_namespace);

native_process start_isolated(const spawn_request& request, child_image image,
                              child_streams streams, const sigset_t& to_default);

}  // namespace testkit::detail
