#pragma once

#include <optional>
#include <string>

// Hermetic children: a child that cannot write outside the directories it is given nor reach
// the network, so that a hook that ignores its home fails the same way everywhere and touches
// nothing of the machine's. Linux only: user, mount and network namespaces made by the run.
namespace testkit {

// Whether every child that `command` starts from now on runs isolated: in a user, a mount and a
// network namespace of its own, where every file system is read-only but the directories the
// command names with `writable` and a private temporary directory (its TMPDIR), and where there
// is no network; still a direct child of this process, in its pid namespace, as the same user.
// Off by default. Check `isolation_refused` first: a child that cannot be isolated fails to
// start, it never runs unisolated.
void isolate_children(bool isolate) noexcept;
bool children_isolated() noexcept;

// Nothing when this system lets the run isolate its children; else one line that says what it
// refused and why ("cannot make a user namespace: ..."), or on Windows that isolation is Linux
// only. Tries it in a short-lived child.
std::optional<std::string> isolation_refused();

// What confines an isolated child besides its namespaces, as far as this system has it, for the
// line that opens a hermetic run ("no descriptor of the run's, ..., Landlock ABI 7 (...)").
std::string isolation_layers();

}  // namespace testkit
