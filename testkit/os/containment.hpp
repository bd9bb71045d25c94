#pragma once

// Containment: every child that `command` starts is known from its start until it is collected,
// and what it leaves running is ended before its run returns. The owner of a started child, the
// registry of live children and the ending of leftovers are in containment.cpp; the primitives
// that find and end what a child left, each platform's, in `containment_<platform>.cpp`.

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "testkit/os/control_group.hpp"
#include "testkit/os/ended_processes.hpp"
#include "testkit/os/exit_status.hpp"
#include "testkit/os/handle.hpp"
#include "testkit/os/native_process.hpp"
#include "testkit/os/process_platform.hpp"

namespace testkit {

// Kills every child that `command::run` started and that has not been collected yet (with its
// process group or job, where it has one), and makes every later start fail. For an interrupted
// run: no hook outlives it. Safe to call from any thread.
void interrupt_children() noexcept;

}  // namespace testkit

namespace testkit::detail {

// One ending of what a child left running, as its run goes through the child's control group,
// its process group and the sweeps of orphans: what was ended, each process named and counted
// once, and what failed on the way. One process may be met more than once: one that the control
// group killed may still be ending when a sweep lists it, and one that a sweep killed below an
// orphan comes back to this process as the orphan dies, and is listed again in the next round
// when it has not ended by then. A process id stands for the same process until the process is
// reaped, and only this process reaps what it killed: its parents are killed before it, and hand
// it to this process, the reaper of orphans (a control group's members have only members and
// this process for parents). So an id is counted once until `reaped` says that this process
// reaped it; after that it may be another process's, which is counted anew.
class leftover_tally {
  public:
    // Counts `process`, which was still running when the run took it for a leftover, unless this
    // ending has counted it already, and says whether it was new. It is named too while fewer
    // than `ended_processes::named_limit` are, if `nameable`: its id stays its own while it is
    // read (an unreaped child of this process, or a frozen member of a control group). Throws
    // when memory runs out, having counted nothing.
    bool note(native_process process, bool nameable = true);

    // Says that this process reaped `process`, whose id may be another's from now on.
    void reaped(native_process process) noexcept;

    // Adds what a part of the ending found that no other part meets: the job of a child on
    // Windows.
    void add(ended_processes other);

    // Says that listing (or ending) what was left failed, for the reason that `e` gives; the
    // first failure is the one kept. A `std::bad_alloc` reads "out of memory", which is what is
    // said too when there is no memory to keep another reason.
    void failed(leftover_failure::step step, const std::exception& e) noexcept;

    // What was ended, and what failed, for the run's result; the tally is spent.
    ended_processes take() noexcept { return std::move(ended_); }

  private:
    ended_processes ended_;
    std::unordered_set<native_process> counted_;
};

// A started child with the parent's ends of its three pipes.
//
// Move-only. A child that was never waited for is killed and reaped when its owner goes, so
// that an error between the start and the wait leaves no process behind. Every child is known to
// the registry of live children from its start until it is collected, so that
// `interrupt_children` can reach it while its output is still being read.
class child_process {
  public:
    child_process() noexcept = default;
    explicit child_process(spawned_child started) noexcept;
    child_process(child_process&& other) noexcept;
    child_process& operator=(child_process&&) = delete;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process();

    // Waits without a time limit until the child has ended, leaving it unreaped, so that its id
    // (and on POSIX the ids of its group and session) cannot be given to another process yet. A
    // child that stops instead (POSIX) is killed, since nothing would ever continue it, and the
    // stopping signal is returned. Throws `os_error` when the wait itself fails; the child then
    // counts as gone and is never signalled again.
    std::optional<int> await_end();

    // Takes over the child's control group, `group`, made before the start (see
    // control_group.hpp): the child was born in it when `born_in_group`, and is moved into it
    // now otherwise, before anything else knows of it.
    void enclose(control_group group, bool born_in_group) noexcept;

    // Whether the child, born in its control group, left nothing in it: the first look of
    // `end_contained` found the group empty. Nothing the child started can be anywhere else then,
    // but for what a hook running as root moved out of the group, which came back to this process
    // as an orphan when its parent died, and which the sweep after the collection finds.
    bool left_nothing() const noexcept { return born_in_group_ && cgroup_.found_empty(); }

    // Whether the child's control group held this process when the run was about to act on it:
    // the child, running as root, moved the run into its group.
    bool moved_this_process() const noexcept { return cgroup_.held_this_process(); }

    // Whether this process, moved into the child's control group, could not leave it again, so
    // that nothing in the group was ended.
    bool kept_this_process() const noexcept { return cgroup_.cannot_leave(); }

    // Freezes the ended child's control group, if it has one, so that what the child left can
    // be looked at while it holds still; says whether the freezing holds before only killing is
    // left of `deadline` (see `control_group::freeze`).
    bool freeze_contained(const leftover_deadline& deadline) noexcept;

    // Ends everything in the ended child's control group, if it has one: counts it in `tally`
    // with the groups below (see `control_group::end_all`), kills it and waits within `deadline`
    // until the group is empty; says whether it is. What a child started before it was enclosed,
    // or what a child running as root moved out, is left to the rest of the ending.
    bool end_contained(const leftover_deadline& deadline, leftover_tally& tally) noexcept;

    // Stops what the ended child left in its process group (POSIX), all at once, so that it can
    // be listed by name before it is killed and forks no more meanwhile. Nothing on Windows.
    void hold_group() noexcept;

    // Kills what the ended child left in its process group (POSIX) or job (Windows). What left
    // those comes back to this process as an orphan; `end_leftovers` ends it. Adds to `tally`
    // what it knows it ended: on Windows the job's processes; on POSIX nothing, since
    // `end_leftovers` has listed the group's members by then.
    void end_group(leftover_tally& tally) noexcept;

    // Collects the ended child's status, releases it and forgets it. Reaped before it is
    // forgotten: a forgotten child looks like an orphan to another thread's sweep, which would
    // reap it first. Throws `os_error` when the system has no status for it.
    exit_status collect();

    // Kills, reaps and forgets a child that was not collected yet, with what it left behind;
    // does nothing otherwise.
    void terminate() noexcept;

    const child_identity& identity() const noexcept { return identity_; }

    unique_handle in;
    unique_handle out;
    unique_handle err;

  private:
    child_identity identity_;
    unique_handle job_;
    control_group cgroup_;
    bool born_in_group_ = false;
};

// What the ending of leftovers does to the system, each kind counted by `count_operation` as it
// is done, so that a test can see how little a child that left nothing costs.
enum class counted_operation {
    events_read,    // A read of a control group's `cgroup.events`.
    freeze,         // A write to `cgroup.freeze`.
    kill_write,     // A write to `cgroup.kill`.
    listing,        // A list of a group's members, or of the groups below it.
    group_signal,   // A signal to a child's process group (SIGSTOP or SIGKILL).
    child_listing,  // A list of this process's children from /proc.
    removal,        // An rmdir of a child's control group, as the group goes.
    kinds,
};
void count_operation(counted_operation operation) noexcept;

// How long the ending of a child's leftovers may take before it gives up on what outran it.
inline constexpr std::chrono::seconds leftover_time_limit{5};

// How many times this process was continued after a stop (SIGCONT), as far as a watch for
// interruptions saw it (see interrupt.hpp); always 0 on Windows.
unsigned long times_continued() noexcept;
void note_continued() noexcept;

// The bound on ending what the children left. Its last second is for killing alone: processes
// that outran the stopping (they keep continuing one another, or fork faster than they can be
// listed) are then killed as they are listed, round by round, without a look at what lies below
// them, which comes back to this process as they die and is killed in the next round. So what
// the run lists is killed within the bound, whatever it does.
//
// Time that this process spent stopped (Ctrl-Z at a terminal, a debugger) is not the ending's:
// what it left kept running meanwhile, and a bound that ran out while nothing could be done
// would leave it all. Once the process was continued, the bound starts again.
class leftover_deadline {
  public:
    explicit leftover_deadline(std::chrono::steady_clock::duration limit) noexcept
        : limit_(limit), continued_(times_continued()) {
        start();
    }

    // Whether the bound has passed.
    bool passed() const noexcept {
        catch_up();
        return std::chrono::steady_clock::now() >= deadline_;
    }

    // When the bound passes, as far as this process knows now: a later continuation moves it.
    std::chrono::steady_clock::time_point at() const noexcept {
        catch_up();
        return deadline_;
    }

    // Whether only killing is left to do: stopping no longer pays.
    bool kill_only() const noexcept {
        catch_up();
        return std::chrono::steady_clock::now() >= kill_only_from_;
    }

  private:
    void start() const noexcept {
        deadline_ = std::chrono::steady_clock::now() + limit_;
        kill_only_from_ = deadline_ - std::min<std::chrono::steady_clock::duration>(
                                          limit_ / 5, std::chrono::seconds(1));
    }

    void catch_up() const noexcept {
        if (const unsigned long now = times_continued(); now != continued_) {
            continued_ = now;
            start();
        }
    }

    std::chrono::steady_clock::duration limit_;
    // Moved by the queries themselves when the process was continued, hence mutable: to a
    // caller, a bound is what it asks of it.
    mutable unsigned long continued_;
    mutable std::chrono::steady_clock::time_point deadline_;
    mutable std::chrono::steady_clock::time_point kill_only_from_;
};

// Starts `request` and registers the child, or throws `error` when the run was interrupted and
// no child may start any more; `request.own_session` is set as `own_sessions_for_children` says.
child_process spawn_registered(spawn_request& request);

// What `end_leftovers` could not end: the ids of the orphans still running when the time ran
// out, and whether the system keeps this process from seeing its orphans at all.
struct leftover_report {
    std::vector<native_process> survivors;
    bool unseen = false;
};

// Ends every process that the run's children left behind and that came back to this process as
// an orphan, with everything below it, once no child of the run is still running (while one
// runs, its leftovers cannot be told from an ended child's), and counts in `tally` what was still
// running. Bounded in time: the survivors are empty unless something below the orphans outran
// the killing. Should listing or ending them fail (memory runs out), `tally` says so, and what is
// left waits for the next sweep.
leftover_report end_leftovers(leftover_tally& tally) noexcept;

// The same, for a caller that needs no account of what was ended.
leftover_report end_leftovers() noexcept;

// The containment primitives, in containment_<platform>.cpp. Windows keeps what a child starts
// in its job instead, so there they find nothing and do nothing.

// Makes this process the parent of every orphan below it from now on (POSIX: the children's
// subreaper) and returns the children it already had, which the run never touches. Called once,
// before the first child starts.
std::vector<native_process> adopt_orphans();

// Whether `process`, an orphan that came back to this process, cannot be what a child of the
// run left: it is in this process's own session while every child leads a session of its own
// (`children_lead_sessions`), or it started before the run's first child. Such an orphan came
// from whatever started this process, and the run leaves it alone. Nothing on Windows, where no
// orphan comes back.
bool came_from_elsewhere(native_process process, bool children_lead_sessions);

// Whether this process has any child, running or ended and unreaped; it looks at nothing but
// this process.
bool has_children() noexcept;

// This process's children, from the kernel's list of them. Nothing when the system does not
// let this process see them (POSIX: /proc missing, or showing another pid namespace).
std::optional<std::vector<native_process>> own_children();

// Stops `children` (unreaped children of this process) and everything below them that can be
// reached, then kills them all, before `deadline` as far as stopping goes. Notes each that was
// still running in `tally`. Their own children come back to this process as they die.
void stop_and_kill(std::span<const native_process> children, const leftover_deadline& deadline,
                   leftover_tally& tally);

// The processes other than this one that hold any of `pipes` open (POSIX: by the descriptors in
// /proc; Windows: the processes of `child`'s job), as far as this process may look.
std::vector<process_description> holders_of(const child_identity& child,
                                            std::span<const native_handle> pipes);

// The process as a report names it: its id and its command line (POSIX, from /proc).
process_description describe_process(native_process process);

// The process's id as the system shows it, for messages.
std::string process_id_text(native_process process);

// Kills an unreaped child of this process at once, without waiting for it.
void kill_child(native_process process) noexcept;

// Reaps an unreaped child of this process, waiting until it has ended or `deadline` has passed,
// and says whether it is gone.
bool reap_child(native_process process, const leftover_deadline& deadline) noexcept;

// Whether a child of this process has ended, reaped or not.
bool has_ended(native_process process) noexcept;

}  // namespace testkit::detail
