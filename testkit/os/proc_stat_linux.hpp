#pragma once

#include <sys/types.h>

#include <optional>

// What /proc/<pid>/stat says of a process, for the ending of what a child left: the sweep of
// orphans and the control group both ask whether a process they met was still running.
namespace testkit::detail {

// One process as its /proc/<pid>/stat describes it: its state, its parent, its session, its
// kernel flags and when it started, in clock ticks since the system booted. They are the 3rd,
// 4th, 6th, 9th and 22nd fields, after the command name in parentheses, which may itself hold
// blanks and parentheses (proc(5)).
struct stat_fields {
    char state;
    pid_t parent;
    pid_t session;
    unsigned long flags;
    unsigned long long start_time;
};

// The fields of `pid`'s stat file; nothing when the process is gone or the file is not as
// proc(5) describes it.
std::optional<stat_fields> stat_of(pid_t pid);

// Whether the process had already ended by itself, or was ending, when its stat was read: a
// zombie, a dead task, or one whose exit is under way (the kernel's PF_EXITING flag, 0x4 in
// include/linux/sched.h, set at the start of do_exit). Such a process was not left running: a
// background writer that has closed its last stream is ending, though for a moment it is still
// listed among its group's members or its parent's children.
bool on_its_way_out(const stat_fields& fields) noexcept;

// The same for `pid`: false when its stat cannot be read, which is also what a process that is
// gone gives, so a caller that counts leftovers only skips what it saw ending.
bool on_its_way_out(pid_t pid);

}  // namespace testkit::detail
