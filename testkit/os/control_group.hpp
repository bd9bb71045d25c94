#pragma once

#include <string>

#include "testkit/os/handle.hpp"
#include "testkit/os/native_process.hpp"

// A control group of a child's own (Linux, cgroup v2): everything the child starts is born in
// it, whatever session, process group or parent it moves to, so what the child left running is
// known exactly and killed with one write (`cgroup.kill`, Linux 5.14), however fast it forks.
// Where the run may not create one (cgroup v2 not mounted or not writable, as for a user without
// a delegated subtree, or a kernel before 5.14), children go without, and the sweep of orphans
// alone finds what they leave. Nothing on Windows, where the job object does this work.
namespace testkit {

// Whether the system lets this process make control groups for its children: it tries to make
// one and removes it.
bool control_groups_work() noexcept;

}  // namespace testkit

namespace testkit::detail {

class leftover_deadline;
class leftover_tally;

class control_group {
  public:
    // No group: every operation does nothing.
    control_group() noexcept = default;

    // Makes an empty group beside this process's own, for a child to be born in (see
    // `spawn_request::cgroup`). Empty where the system refuses, or where groups are not used
    // (see `use_control_groups`); a refusal other than the lack of groups for this user is said
    // once on standard error. A name that a killed run left taken is removed when empty, or
    // passed over. Never throws: a child without a group is still contained, by the sweep.
    static control_group make() noexcept;

    // Moves `process` (a child of this process that has not been reaped, started outside the
    // group) into it. Where the system refuses, the group is removed and left empty, and no
    // further groups are made. Says whether the child is in the group.
    bool enter(native_process process) noexcept;

    control_group(control_group&& other) noexcept;
    control_group& operator=(control_group&& other) noexcept;
    control_group(const control_group&) = delete;
    control_group& operator=(const control_group&) = delete;
    // Removes the group; one that is not empty yet has what is still in it killed first, and
    // is waited for within the bound on ending leftovers.
    ~control_group();

    explicit operator bool() const noexcept { return static_cast<bool>(directory_); }

    // The group's directory, for `kill_control_group`; `invalid_handle` for no group.
    native_handle handle() const noexcept { return directory_.get(); }

    // Freezes the group: its members stop where they are, and those that fork fork no more,
    // until they are killed. A group that holds this process (a hook running as root moved the
    // run into it) is not frozen: the run moves itself out first where it may, and otherwise
    // leaves the group alone (see `held_this_process`). Waits until the freezing holds or only
    // killing is left of `deadline` (its last part, which the kill keeps), and says whether it
    // holds (an empty group counts as frozen). Asked again, it only says so.
    bool freeze(const leftover_deadline& deadline) noexcept;

    // Ends everything in the group and in the groups below it, which a child running as root
    // may make: freezes it, so that its members can be named before they die and fork no more
    // meanwhile, notes each in `tally` (by name only while the freezing holds), kills them all at
    // once and waits until the group is empty or `deadline` has passed; says whether it is. A
    // failure to list the members is said in `tally`; they are killed all the same.
    // A group that holds this process is dealt with as `freeze` says.
    bool end_all(const leftover_deadline& deadline, leftover_tally& tally) noexcept;

    // Whether the first look of `end_all` found the group empty: the child left nothing in it.
    bool found_empty() const noexcept { return found_empty_; }

    // Whether the group was found to hold this process when the run was about to act on it.
    bool held_this_process() const noexcept { return held_this_process_; }

    // Whether this process, held by the group, could not leave it, so that the group was left
    // alone.
    bool cannot_leave() const noexcept { return cannot_leave_; }

  private:
    control_group(unique_handle directory, std::string name) noexcept;

    unique_handle directory_;
    std::string name_;  // In the directory of this process's own group.
    bool found_empty_ = false;
    bool held_this_process_ = false;
    bool cannot_leave_ = false;
};

// Kills every process in the group whose directory is `directory`, at once; nothing for
// `invalid_handle`, nor for a group that holds this process and that it cannot leave. Safe from
// any thread, as long as the group's owner lives.
void kill_control_group(native_handle directory) noexcept;

}  // namespace testkit::detail
