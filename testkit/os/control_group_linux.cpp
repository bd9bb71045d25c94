#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/os/containment.hpp"
#include "testkit/os/control_group.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/proc_stat_linux.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/retry_posix.hpp"
#include "testkit/os/whole_file_posix.hpp"

// The cgroup v2 interface used here is the kernel's Documentation/admin-guide/cgroup-v2.rst:
// a group is a directory; writing a process id to its `cgroup.procs` moves that process in, and
// its children are born where it is; `cgroup.freeze` (Linux 5.2) stops every member, including
// those forked meanwhile; `cgroup.kill` (Linux 5.14) sends SIGKILL to every member, frozen or
// not; `cgroup.events` says whether any member lives (`populated`) and whether the group is
// `frozen`, and wakes poll(2) with POLLPRI when either changes. An empty group is removed with
// rmdir(2); ended processes that nobody reaped yet do not keep it populated.
namespace testkit {

namespace detail {

namespace {

bool write_file_at(int dir, const char* name, std::string_view text) {
    const unique_handle file(
        retry_on_eintr([&] { return ::openat(dir, name, O_WRONLY | O_CLOEXEC); }));
    if (!file) {
        return false;
    }
    const ssize_t n = retry_on_eintr([&] { return ::write(file.get(), text.data(), text.size()); });
    return n == static_cast<ssize_t>(text.size());
}

// mountinfo escapes blanks, tabs, newlines and backslashes in paths as octal (proc(5)).
std::string unescape_mount_path(std::string_view text) {
    std::string path;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && text.size() - i >= 4) {
            int value = 0;
            const auto [end, ec] =
                std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
            if (ec == std::errc() && end == text.data() + i + 4) {
                path += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        path += text[i];
    }
    return path;
}

// The fields of one line of /proc/self/mountinfo, split at blanks.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const std::size_t end = std::min(line.find(' '), line.size());
        fields.push_back(line.substr(0, end));
        line.remove_prefix(std::min(end + 1, line.size()));
    }
    return fields;
}

// The directory of this process's own control group in the cgroup v2 hierarchy, as a path under
// the hierarchy's mount point; empty where there is none. /proc/self/cgroup names the group as
// "0::<path>" (cgroups(7)), relative to the root of the mount that /proc/self/mountinfo shows
// with the file system type cgroup2.
std::string own_group_directory() {
    std::string groups;
    std::string mounts;
    if (!read_whole_file(AT_FDCWD, "/proc/self/cgroup", groups) ||
        !read_whole_file(AT_FDCWD, "/proc/self/mountinfo", mounts)) {
        return {};
    }
    std::string_view group;
    for (std::string_view rest = groups; !rest.empty();) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        if (const std::string_view line = rest.substr(0, end); line.starts_with("0::")) {
            group = line.substr(3);
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    if (group.empty() || group.ends_with(" (deleted)")) {
        return {};
    }
    for (std::string_view rest = mounts; !rest.empty();) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // "id parent major:minor root mount-point options [optional...] - type source super".
        const std::vector<std::string_view> fields = fields_of(line);
        const auto separator = std::ranges::find(fields, "-");
        if (fields.size() < 5 || separator == fields.end() || separator + 1 == fields.end() ||
            *(separator + 1) != "cgroup2") {
            continue;
        }
        const std::string root = unescape_mount_path(fields[3]);
        if (!group.starts_with(root)) {
            continue;
        }
        std::string_view below = group.substr(root == "/" ? 0 : root.size());
        return unescape_mount_path(fields[4]) + std::string(below);
    }
    return {};
}

// How the groups of this process's children are named: "testkit-<pid namespace>-<pid>-", then
// a count. The pid namespace, by the inode of /proc/self/ns/pid (namespaces(7)), tells a
// process id of this namespace from the same number in another, where a run of its own may be
// using it.
std::string namespace_prefix() {
    struct stat namespace_file {};
    const unsigned long long space =
        ::stat("/proc/self/ns/pid", &namespace_file) == 0 ? namespace_file.st_ino : 0;
    return "testkit-" + std::to_string(space) + '-';
}

// The fields `populated` and `frozen` of a group's `cgroup.events`.
struct group_events {
    bool read = false;
    bool populated = false;
    bool frozen = false;
};

group_events read_events(int directory) {
    count_operation(counted_operation::events_read);
    std::string text;
    group_events events;
    if (!read_whole_file(directory, "cgroup.events", text)) {
        return events;
    }
    events.read = true;
    events.populated = text.find("populated 1") != std::string::npos;
    events.frozen = text.find("frozen 1") != std::string::npos;
    return events;
}

// Removes the group `name` in `parent` with the groups below it, deepest first: a child that is
// itself a run encloses its own children in groups below its own, and when it is killed with its
// group those stay behind, empty, and keep the group from being removed. A group that still has
// members, here or below, is left whole: a run that lives below it may be about to start a child
// in one of its empty groups, and a group in use is never removed.
void remove_group(int parent, const char* name) {
    count_operation(counted_operation::listing);
    const int listing = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing >= 0 && read_events(listing).populated) {
        ::close(listing);
        return;
    }
    if (listing >= 0) {
        if (DIR* entries = ::fdopendir(listing)) {
            while (const dirent* entry = ::readdir(entries)) {
                const std::string_view below = entry->d_name;
                if (entry->d_type == DT_DIR && below != "." && below != "..") {
                    remove_group(::dirfd(entries), entry->d_name);
                }
            }
            ::closedir(entries);
        } else {
            ::close(listing);
        }
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Removes the empty groups that runs of this pid namespace left when they were killed before
// they could remove them: one whose process is gone. One that still has members is left alone
// (rmdir refuses it).
void remove_abandoned_groups(int parent) {
    const std::string space = namespace_prefix();
    const int listing = ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return;
    }
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(space)) {
            continue;
        }
        pid_t owner = 0;
        const std::string_view rest = name.substr(space.size());
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), owner);
        if (ec != std::errc() || end == rest.data() || *end != '-' || owner <= 0) {
            continue;
        }
        if (::kill(owner, 0) != 0 && errno == ESRCH) {
            remove_group(parent, entry->d_name);
        }
    }
    ::closedir(entries);
}

// This process's own group as it was when the run first looked, for the directory of the run's
// groups and for the way back should a hook move this process (see `step_out_of`).
const std::string& starting_group_directory() {
    static const std::string path = own_group_directory();
    return path;
}

// This process's own group, opened once: the parent of every child's group. Invalid where
// there is none, or where it cannot be opened.
int own_group() {
    static const int directory = [] {
        const std::string& path = starting_group_directory();
        if (path.empty()) {
            return -1;
        }
        const int opened = static_cast<int>(retry_on_eintr(
            [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        if (opened >= 0) {
            remove_abandoned_groups(opened);
        }
        return opened;
    }();
    return directory;
}

// Waits until `done` holds for the group's events or `give_up` does. The events file wakes a
// poll when it changes; the poll is also bounded, in case a change came between the read and the
// poll.
template <class Done, class GiveUp>
bool await_events(int directory, GiveUp give_up, Done done) {
    const unique_handle events(
        retry_on_eintr([&] { return ::openat(directory, "cgroup.events", O_RDONLY | O_CLOEXEC); }));
    while (true) {
        const group_events now = read_events(directory);
        if (!now.read) {
            return false;
        }
        if (done(now)) {
            return true;
        }
        if (give_up()) {
            return false;
        }
        if (events) {
            char discard[256];
            // Read, so that the poll waits for the next change (kernfs wakes a poll on a file
            // modified since its opener last read it). A failed read costs only the wait, which
            // the poll's timeout bounds.
            if (::pread(events.get(), discard, sizeof discard, 0) < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            pollfd change{events.get(), POLLPRI, 0};
            (void)::poll(&change, 1, 10);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Adds the members of the group `directory` and of every group below it to `ids`. A child
// running as root may make groups below its own and move processes there; `cgroup.procs` lists
// only a group's own members, and `cgroup.kill` and `cgroup.freeze` reach those below too. A
// group below that was removed meanwhile (only while the group is not frozen) has no members.
// Throws `os_error` when a list cannot be read.
void add_members_below(int directory, std::vector<pid_t>& ids, bool top) {
    count_operation(counted_operation::listing);
    std::string text;
    if (!read_whole_file(directory, "cgroup.procs", text)) {
        // A removed group's files read as ENODEV (kernfs).
        if (!top && (errno == ENOENT || errno == ENODEV)) {
            return;
        }
        throw_last_os_error("cannot read the members of the child's control group");
    }
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        pid_t id = 0;
        const std::string_view line = rest.substr(0, end);
        if (std::from_chars(line.data(), line.data() + line.size(), id).ec == std::errc()) {
            ids.push_back(id);
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    const int listing = static_cast<int>(retry_on_eintr(
        [&] { return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (listing < 0) {
        throw_last_os_error("cannot list the groups below the child's control group");
    }
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        throw_last_os_error("cannot list the groups below the child's control group");
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(entries, ::closedir);
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (entry->d_type != DT_DIR || name == "." || name == "..") {
            continue;
        }
        const unique_handle below(retry_on_eintr([&] {
            return ::openat(::dirfd(entries), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }));
        if (!below) {
            if (errno == ENOENT || errno == ENODEV) {
                continue;
            }
            throw_last_os_error("cannot open a group below the child's control group");
        }
        add_members_below(below.get(), ids, false);
    }
}

// The members of the group `directory` and of every group below it.
std::vector<pid_t> members(int directory) {
    std::vector<pid_t> ids;
    add_members_below(directory, ids, true);
    return ids;
}

// The path of the group whose directory is `directory`, as /proc/self/fd shows it; empty where
// it cannot be read.
std::string path_of(int directory) {
    const std::string link = "/proc/self/fd/" + std::to_string(directory);
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) == target.size()) {
        return {};
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// Whether this process is in the group `directory` or below it. A hook running as root may
// move its parent, the run, there (by writing the run's id to the group's `cgroup.procs`), and a
// run that froze, killed or waited on that group would stop, kill or wait on itself.
bool holds_this_process(int directory) {
    const std::string here = own_group_directory();
    const std::string group = path_of(directory);
    return !group.empty() && (here == group || here.starts_with(group + '/'));
}

// Makes sure that this process is outside the group `directory` before the run acts on it: where
// the group holds it, it moves itself back to the group it started in, which root may, and sets
// `held`. Says whether it is outside the group now; the group is left alone otherwise.
bool step_out_of(int directory, bool& held) noexcept {
    try {
        if (!holds_this_process(directory)) {
            return true;
        }
        held = true;
        write_file_at(own_group(), "cgroup.procs", std::to_string(::getpid()));
        return !holds_this_process(directory);
    } catch (const std::exception&) {
        // Without memory to look, the group is taken to hold this process, and left alone.
        held = true;
        return false;
    }
}

// Whether the run has stopped making groups: once the system has refused one, it would refuse
// every child alike.
std::atomic<bool> refused{false};

// Turns the groups off for the rest of the run, and says so once on standard error unless the
// system simply has no groups for this user: no cgroup v2 to write to (EACCES, EPERM, EROFS) or
// no `cgroup.kill` (ENOENT, before Linux 5.14). The run then ends what a hook leaves through its
// process group and the sweep of orphans alone.
void refuse(const char* what, int error) noexcept {
    refused = true;
    static std::atomic<bool> said{false};
    if (error == EACCES || error == EPERM || error == EROFS || error == ENOENT ||
        said.exchange(true)) {
        return;
    }
    std::fprintf(stderr,
                 "warning: control groups for hooks are off for this run (%s: %s): what a hook "
                 "leaves is ended through its process group and the sweep of orphans\n",
                 what, std::strerror(error));
}

}  // namespace

}  // namespace detail

bool control_groups_work() noexcept {
    const int parent = detail::own_group();
    if (parent < 0) {
        return false;
    }
    const std::string name = detail::namespace_prefix() + std::to_string(::getpid()) + "-probe";
    // A probe that a killed run with this process's id left behind is removed first (rmdir
    // refuses it should anything be in it).
    if (::mkdirat(parent, name.c_str(), 0755) != 0 &&
        (errno != EEXIST || ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 ||
         ::mkdirat(parent, name.c_str(), 0755) != 0)) {
        return false;
    }
    struct stat kill_file {};
    const bool has_kill = ::fstatat(parent, (name + "/cgroup.kill").c_str(), &kill_file, 0) == 0;
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    return has_kill;
}

namespace detail {

control_group control_group::make() noexcept {
    if (!use_control_groups() || refused) {
        return {};
    }
    const int parent = own_group();
    if (parent < 0) {
        refused = true;
        return {};
    }
    static std::atomic<unsigned long> made{0};
    static const std::string prefix = namespace_prefix() + std::to_string(::getpid()) + '-';
    // A name may be taken already: a run of this pid namespace that had this process's id was
    // killed before it could remove its groups. An empty one is removed (rmdir refuses one that
    // has members or groups below it); one that it refuses is passed over for the next name.
    constexpr int names_to_try = 16;
    for (int tried = 0; tried < names_to_try; ++tried) {
        const std::string name = prefix + std::to_string(made.fetch_add(1) + 1);
        if (::mkdirat(parent, name.c_str(), 0755) != 0) {
            if (errno != EEXIST) {
                refuse("cannot make a control group", errno);
                return {};
            }
            if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 ||
                ::mkdirat(parent, name.c_str(), 0755) != 0) {
                continue;
            }
        }
        unique_handle directory(retry_on_eintr(
            [&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        struct stat kill_file {};
        // Without `cgroup.kill` a group cannot end its members at once, and is not worth having.
        if (!directory || ::fstatat(directory.get(), "cgroup.kill", &kill_file, 0) != 0) {
            const int error = errno;
            ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
            refuse("cannot open a new control group", error);
            return {};
        }
        return control_group(std::move(directory), name);
    }
    refuse("cannot make a control group", EEXIST);
    return {};
}

bool control_group::enter(native_process process) noexcept {
    if (!directory_) {
        return false;
    }
    if (write_file_at(directory_.get(), "cgroup.procs", std::to_string(process))) {
        return true;
    }
    const int error = errno;
    directory_.reset();
    ::unlinkat(own_group(), name_.c_str(), AT_REMOVEDIR);
    refuse("cannot move a hook into its control group", error);
    return false;
}

control_group::control_group(unique_handle directory, std::string name) noexcept
    : directory_(std::move(directory)), name_(std::move(name)) {}

control_group::control_group(control_group&& other) noexcept
    : directory_(std::move(other.directory_)),
      name_(std::move(other.name_)),
      found_empty_(std::exchange(other.found_empty_, false)),
      held_this_process_(std::exchange(other.held_this_process_, false)),
      cannot_leave_(std::exchange(other.cannot_leave_, false)) {}

control_group& control_group::operator=(control_group&& other) noexcept {
    if (this != &other) {
        control_group gone(std::move(*this));
        directory_ = std::move(other.directory_);
        name_ = std::move(other.name_);
        found_empty_ = std::exchange(other.found_empty_, false);
        held_this_process_ = std::exchange(other.held_this_process_, false);
        cannot_leave_ = std::exchange(other.cannot_leave_, false);
    }
    return *this;
}

control_group::~control_group() {
    if (!directory_) {
        return;
    }
    // An empty group is removed at once: rmdir refuses one with members or groups below it, and
    // only then is there anything to kill or wait for.
    count_operation(counted_operation::removal);
    if (::unlinkat(own_group(), name_.c_str(), AT_REMOVEDIR) == 0) {
        return;
    }
    if (step_out_of(directory_.get(), held_this_process_)) {
        kill_control_group(directory_.get());
        const leftover_deadline deadline(leftover_time_limit);
        await_events(
            directory_.get(), [&] { return deadline.passed(); },
            [](const group_events& e) { return !e.populated; });
    }
    directory_.reset();
    // A group that is still populated (a member the kill has not reached yet) stays behind,
    // empty soon; the next run of this pid namespace removes it.
    remove_group(own_group(), name_.c_str());
}

bool control_group::freeze(const leftover_deadline& deadline) noexcept {
    if (!directory_) {
        return false;
    }
    const int directory = directory_.get();
    if (!step_out_of(directory, held_this_process_)) {
        cannot_leave_ = true;
        return false;
    }
    // Asked for once: a later call says whether the freezing holds, and does not wait for it
    // again, so that the waits of one ending stay within one bound.
    std::string asked;
    if (read_whole_file(directory, "cgroup.freeze", asked) && asked.starts_with('1')) {
        const group_events now = read_events(directory);
        return now.read && (now.frozen || !now.populated);
    }
    // The bound's last part is left to killing, which needs no freezing to work.
    count_operation(counted_operation::freeze);
    return write_file_at(directory, "cgroup.freeze", "1") &&
           await_events(
               directory, [&] { return deadline.kill_only(); },
               [](const group_events& e) { return e.frozen || !e.populated; });
}

bool control_group::end_all(const leftover_deadline& deadline, leftover_tally& tally) noexcept {
    if (!directory_) {
        return true;
    }
    const int directory = directory_.get();
    // The common case: the child left nothing, and one read says so. (A group is populated while
    // any group below it has members.)
    if (!read_events(directory).populated) {
        found_empty_ = true;
        return true;
    }
    // A group that holds this process is left alone (see `step_out_of`); the run says why.
    if (!step_out_of(directory, held_this_process_)) {
        cannot_leave_ = true;
        return true;
    }
    // Frozen first, so that the list of members is whole and each id stays its process's while
    // it is named: a frozen member reaps no child, and only members and this process are the
    // parents of members. Named only while the freezing holds; killed whether or not it did.
    const bool frozen = freeze(deadline);
    try {
        for (const pid_t member : members(directory)) {
            // A member whose exit was already under way was not left running (a late writer
            // that has just closed its streams): it is killed with the rest, but not counted.
            if (!on_its_way_out(member)) {
                tally.note(member, frozen);
            }
        }
    } catch (const std::exception& e) {
        // Listing and naming them needs memory, and a file that can be read; ending them needs
        // neither. The report says what failed.
        tally.failed(leftover_failure::step::listing, e);
    }
    kill_control_group(directory);
    return await_events(
        directory, [&] { return deadline.passed(); },
        [](const group_events& e) { return !e.populated; });
}

void kill_control_group(native_handle directory) noexcept {
    // Never a group that holds this process, which the kill would end too.
    bool held = false;
    if (directory != invalid_handle && step_out_of(directory, held)) {
        count_operation(counted_operation::kill_write);
        write_file_at(directory, "cgroup.kill", "1");
    }
}

}  // namespace detail

}  // namespace testkit
