#include "testkit/os/containment.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/os/error.hpp"
#include "testkit/os/process.hpp"

// Only what the run started is ever touched: its own children, the orphans that came back to it
// from them, and what lies below those; never a child the process had before its first start.
namespace testkit {

namespace {

// Every child from its start until it is collected, so that an interruption of the run can end
// them all with what they left behind; and whether new ones may still start.
struct child_registry {
    struct entry {
        detail::child_identity child;
        bool running = true;  // Until it is seen to have ended.
    };
    std::mutex mutex;
    std::vector<entry> live;
    bool interrupted = false;
    // Whether every child so far led a session of its own, so that none of what they left can be
    // in this process's session; false for good once one did not.
    bool every_child_led_session = true;
    // The children this process had before its first start; set once, under `mutex`.
    bool adopted = false;
    std::vector<detail::native_process> existing;
    // Whether the run was told that it cannot see what its children leave behind.
    bool warned_blind = false;
    // Held by whoever signals or reaps orphans, so that no orphan is signalled after another
    // thread has reaped it and its id may have gone to another process. Taken before `mutex`.
    std::mutex orphans;
};

child_registry& registry() {
    static child_registry instance;
    return instance;
}

void forget(detail::native_process process) noexcept {
    child_registry& children = registry();
    const std::lock_guard lock(children.mutex);
    std::erase_if(children.live, [&](const auto& entry) { return entry.child.process == process; });
}

void mark_ended(detail::native_process process) noexcept {
    child_registry& children = registry();
    const std::lock_guard lock(children.mutex);
    for (child_registry::entry& entry : children.live) {
        if (entry.child.process == process) {
            entry.running = false;
        }
    }
}

bool contains(const std::vector<detail::native_process>& processes,
              detail::native_process process) {
    return std::ranges::find(processes, process) != processes.end();
}

// The orphans: children of this process that neither were there before its first start nor are
// registered. Under the registry's lock, where no child can start or be collected. When there are
// no registered and no earlier children, the system says without a look at any list whether
// there is a child at all, which is the common case of a child that left nothing. Nothing when
// the system does not let this process see its children.
std::optional<std::vector<detail::native_process>> orphans_locked(child_registry& children) {
    if (children.live.empty() && children.existing.empty() && !detail::has_children()) {
        return std::vector<detail::native_process>{};
    }
    std::optional<std::vector<detail::native_process>> listed = detail::own_children();
    if (!listed) {
        if (!std::exchange(children.warned_blind, true)) {
            std::fputs(
                "warning: cannot list this process's children (/proc is missing or belongs "
                "to another pid namespace): what a hook leaves outside its process group "
                "is not ended\n",
                stderr);
        }
        return std::nullopt;
    }
    std::erase_if(*listed, [&](detail::native_process process) {
        return contains(children.existing, process) ||
               std::ranges::any_of(children.live, [&](const auto& entry) {
                   return entry.child.process == process;
               });
    });
    // What came back to this process from its caller's processes, rather than from a child's, is
    // not the run's to end: looked at only for what is left, which is rarely anything.
    std::erase_if(*listed, [&](detail::native_process process) {
        return detail::came_from_elsewhere(process, children.every_child_led_session);
    });
    return std::move(*listed);
}

// How many times the process was continued after a stop; see `leftover_deadline`.
std::atomic<unsigned long> continued{0};

}  // namespace

namespace detail {

// How often each kind of operation was done; read by tests through
// tests/support/operation_counts.hpp, and by nothing else.
unsigned long operations_counted(counted_operation operation) noexcept;

namespace {

std::atomic<unsigned long> operation_counts[static_cast<int>(counted_operation::kinds)];

}  // namespace

void count_operation(counted_operation operation) noexcept {
    operation_counts[static_cast<int>(operation)].fetch_add(1, std::memory_order_relaxed);
}

unsigned long operations_counted(counted_operation operation) noexcept {
    return operation_counts[static_cast<int>(operation)].load(std::memory_order_relaxed);
}

unsigned long times_continued() noexcept {
    return continued.load(std::memory_order_relaxed);
}

void note_continued() noexcept {
    continued.fetch_add(1, std::memory_order_relaxed);
}

// Starts `request` and registers the child, under the registry's lock, so that an interruption
// either sees the child or keeps it from starting.
child_process spawn_registered(spawn_request& request) {
    child_registry& children = registry();
    const std::lock_guard lock(children.mutex);
    if (children.interrupted) {
        throw error("cannot start " + quote(to_utf8_lossy(request.program)) +
                    ": the run was interrupted");
    }
    if (!children.adopted) {
        children.existing = adopt_orphans();
        children.adopted = true;
    }
    request.own_session = own_sessions_for_children();
    children.every_child_led_session = children.every_child_led_session && request.own_session;
    // Room first: once the child runs, registering it must not fail.
    children.live.reserve(children.live.size() + 1);
    // The group first, so that the child can be born in it.
    control_group group = control_group::make();
    request.cgroup = group.handle();
    spawned_child started = spawn(request);
    const bool born_in_group = started.born_in_group;
    child_process child(std::move(started));
    child.enclose(std::move(group), born_in_group);
    children.live.push_back({child.identity(), true});
    return child;
}

bool leftover_tally::note(native_process process, bool nameable) {
    if (counted_.contains(process)) {
        return false;
    }
    // Everything that needs memory comes first, so that a failure leaves nothing half counted.
    std::optional<process_description> described;
    if (nameable && ended_.named.size() < ended_processes::named_limit) {
        described = describe_process(process);
        ended_.named.reserve(ended_processes::named_limit);
    }
    counted_.insert(process);
    if (described) {
        ended_.named.push_back(std::move(*described));
    }
    ++ended_.count;
    return true;
}

void leftover_tally::reaped(native_process process) noexcept {
    counted_.erase(process);
}

void leftover_tally::add(ended_processes other) {
    ended_.add(std::move(other));
}

void leftover_tally::failed(leftover_failure::step step, const std::exception& e) noexcept {
    if (ended_.failure) {
        return;
    }
    ended_.failure.emplace();
    ended_.failure->failed = step;
    try {
        ended_.failure->reason =
            dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? "out of memory" : e.what();
    } catch (const std::exception&) {
        // Keeping the reason needs memory, which is then what ran out. This text is short enough
        // to be kept in the string itself, and needs none.
        ended_.failure->reason = "out of memory";
    }
}

leftover_report end_leftovers(leftover_tally& tally) noexcept {
    child_registry& children = registry();
    // What is being done, for the report should it fail.
    auto step = leftover_failure::step::listing;
    try {
        const std::lock_guard sweeping(children.orphans);
        leftover_deadline deadline(leftover_time_limit);
        // Round by round: each kill hands the killed processes' children to this process, and
        // the next round finds them. Each round stops everything it can reach before it kills.
        while (true) {
            step = leftover_failure::step::listing;
            std::optional<std::vector<native_process>> orphans;
            {
                const std::lock_guard lock(children.mutex);
                if (std::ranges::any_of(children.live, &child_registry::entry::running)) {
                    return {};
                }
                orphans = orphans_locked(children);
            }
            if (!orphans) {
                return {{}, true};
            }
            // An orphan that has ended is reaped if it can be; one that a tracer outside the run
            // holds cannot be yet, and needs nothing more: it is left to a later sweep, and not
            // looked for again in this one. What a reaped one started came back to this process
            // as it ended, so the list is read again after it.
            std::size_t reaped = 0;
            std::erase_if(*orphans, [&](native_process orphan) {
                if (!has_ended(orphan)) {
                    return false;
                }
                leftover_deadline at_once(std::chrono::steady_clock::duration::zero());
                if (reap_child(orphan, at_once)) {
                    tally.reaped(orphan);
                    ++reaped;
                }
                return true;
            });
            if (orphans->empty() && reaped == 0) {
                return {};
            }
            step = leftover_failure::step::ending;
            if (deadline.passed()) {
                // What is still listed is this process's own unreaped children, whose ids nobody
                // else holds: killed all the same, so that nothing outlives the run under init,
                // and reported, since what they started may be out of reach by now.
                for (const native_process orphan : *orphans) {
                    kill_child(orphan);
                }
                return {std::move(*orphans), false};
            }
            if (orphans->empty()) {
                continue;
            }
            if (deadline.kill_only()) {
                // Counted once each, though one that is not dead yet is listed again.
                for (const native_process orphan : *orphans) {
                    kill_child(orphan);
                    tally.note(orphan, false);
                }
                // A killed process takes a moment to end; the next round finds what it started.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            stop_and_kill(*orphans, deadline, tally);
            for (const native_process orphan : *orphans) {
                if (reap_child(orphan, deadline)) {
                    tally.reaped(orphan);
                }
            }
        }
    } catch (const std::exception& e) {
        // Listing the children needs memory; without it the orphans wait for the next sweep, and
        // the report says that this one failed, rather than that nothing was left.
        tally.failed(step, e);
        return {};
    }
}

leftover_report end_leftovers() noexcept {
    leftover_tally tally;
    return end_leftovers(tally);
}

child_process::child_process(spawned_child started) noexcept
    : in(std::move(started.in)),
      out(std::move(started.out)),
      err(std::move(started.err)),
      identity_{started.process, started.own_session, started.job.get()},
      job_(std::move(started.job)) {}

child_process::child_process(child_process&& other) noexcept
    : in(std::move(other.in)),
      out(std::move(other.out)),
      err(std::move(other.err)),
      identity_(std::exchange(other.identity_, child_identity{})),
      job_(std::move(other.job_)),
      cgroup_(std::move(other.cgroup_)),
      born_in_group_(std::exchange(other.born_in_group_, false)) {}

child_process::~child_process() {
    terminate();
}

std::optional<int> child_process::await_end() {
    try {
        const std::optional<int> stopped = await_exit(identity_.process);
        mark_ended(identity_.process);
        return stopped;
    } catch (...) {
        // The system no longer knows the child (a SIGCHLD ignored makes it reap children
        // itself): its id may already be another process's, so it is never signalled again.
        forget(identity_.process);
        identity_ = child_identity{};
        throw;
    }
}

void child_process::enclose(control_group group, bool born_in_group) noexcept {
    if (identity_.process == no_process || !group) {
        return;
    }
    if (born_in_group || group.enter(identity_.process)) {
        cgroup_ = std::move(group);
        identity_.cgroup = cgroup_.handle();
        born_in_group_ = born_in_group;
    }
}

bool child_process::freeze_contained(const leftover_deadline& deadline) noexcept {
    return cgroup_.freeze(deadline);
}

bool child_process::end_contained(const leftover_deadline& deadline,
                                  leftover_tally& tally) noexcept {
    return cgroup_.end_all(deadline, tally);
}

void child_process::hold_group() noexcept {
    if (identity_.process != no_process) {
        stop_tree(identity_);
    }
}

void child_process::end_group(leftover_tally& tally) noexcept {
    if (identity_.process == no_process) {
        return;
    }
    // The child has ended but is not reaped, so its process group, session and job are still
    // its own: nothing else can be reached through them.
    try {
        tally.add(describe_tree(identity_));
    } catch (const std::exception& e) {
        // Naming them needs memory; ending them does not, and the report says what failed.
        tally.failed(leftover_failure::step::listing, e);
    }
    kill_tree(identity_);
}

exit_status child_process::collect() {
    // Reaped and forgotten under the registry's lock, in one step: while the child is registered
    // no sweep takes it for an orphan and reaps its status away, and once it is reaped no
    // interruption signals its id, which may be another's by then. The child has ended (see
    // `await_end`), so the reap does not wait. It is forgotten whether or not the system still
    // had it.
    const native_process process = std::exchange(identity_, child_identity{}).process;
    child_registry& children = registry();
    const std::lock_guard lock(children.mutex);
    const auto forget_it = [&] {
        std::erase_if(children.live,
                      [&](const auto& entry) { return entry.child.process == process; });
    };
    try {
        const exit_status status = reap(process);
        forget_it();
        return status;
    } catch (...) {
        forget_it();
        throw;
    }
}

void child_process::terminate() noexcept {
    if (identity_.process == no_process) {
        return;
    }
    kill_tree(identity_);
    try {
        await_end();
        collect();
    } catch (...) {
        // Gone already, and forgotten.
    }
    end_leftovers();
}

}  // namespace detail

void interrupt_children() noexcept {
    child_registry& children = registry();
    // Quick, since it runs on the watch for interruptions, which must stay free to take a second
    // signal: every registered child dies with its group here, and every orphan there is now.
    // Stopping deeper processes and reaping is left to the end of each child's run, which
    // follows at once. Orphans are signalled only by the holder of their lock: one that another
    // thread reaped meanwhile may have given its id to a stranger. A holder is ending them anyway.
    std::unique_lock sweeping(children.orphans, std::try_to_lock);
    const std::lock_guard lock(children.mutex);
    children.interrupted = true;
    for (const child_registry::entry& entry : children.live) {
        detail::kill_tree(entry.child);
    }
    if (!sweeping.owns_lock()) {
        return;
    }
    try {
        for (const detail::native_process orphan :
             orphans_locked(children).value_or(std::vector<detail::native_process>{})) {
            detail::kill_child(orphan);
        }
    } catch (const std::exception&) {
        // Without memory to list them, the orphans wait for the end of the children's runs.
    }
}

}  // namespace testkit
