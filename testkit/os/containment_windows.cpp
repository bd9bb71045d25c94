#include <string>

#include "testkit/os/containment.hpp"
#include "testkit/os/windows.hpp"

// On Windows a child runs in a job object that holds everything it starts and that it cannot
// leave, and `kill_tree` ends the job: nothing comes back to this process to be found. These
// primitives find nothing and do nothing.
namespace testkit::detail {

std::vector<native_process> adopt_orphans() {
    return {};
}

bool came_from_elsewhere(native_process, bool) {
    return false;
}

bool has_children() noexcept {
    return false;
}

std::optional<std::vector<native_process>> own_children() {
    return std::vector<native_process>{};
}

void stop_and_kill(std::span<const native_process>, const leftover_deadline&, leftover_tally&) {}

std::vector<process_description> holders_of(const child_identity& child,
                                            std::span<const native_handle>) {
    // A pipe's handles cannot be traced to the processes that hold them without walking every
    // handle of the system; the job holds whatever the child left, and so whatever holds its
    // pipes, bar a handle duplicated into a process outside it.
    return describe_tree(child).named;
}

std::string process_id_text(native_process process) {
    return std::to_string(::GetProcessId(process));
}

process_description describe_process(native_process process) {
    // Nothing reaches this here, where the job names what it held (see `describe_tree`); the id
    // alone, should it ever.
    return {process_id_text(process), {}};
}

void kill_child(native_process) noexcept {}

bool reap_child(native_process, const leftover_deadline&) noexcept {
    return true;
}

bool has_ended(native_process) noexcept {
    return true;
}

}  // namespace testkit::detail
