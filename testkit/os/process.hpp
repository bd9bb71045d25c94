#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/os/byte_buffer.hpp"
#include "testkit/os/ended_processes.hpp"
#include "testkit/os/exit_status.hpp"
#include "testkit/os/os_string.hpp"

namespace testkit {

// One change to the child's environment: set `name` to `*value`, or remove it when `value` is
// empty.
struct env_edit {
    os_string name;
    std::optional<os_string> value;
};

// Output streams that were still open when the child had been gone for as long as its output may
// stay open (see `held_output_limit`): the capture of them is not whole, since a reader of the
// child's output to its end would still be waiting.
struct held_streams {
    bool out = false;
    bool err = false;
    std::chrono::milliseconds after{};
    // The processes that had the streams open then, as far as this process can see them.
    std::vector<process_description> holders;
    // Set when what held them could not be ended, with the reason: the streams then hold what
    // had arrived when the run gave up on them.
    std::string out_of_reach;
};

// What a finished child left behind: how it ended, and every byte of both output streams, each
// in the buffer it was read into.
struct captured_output {
    exit_status status = exit_status::from_code(0);
    byte_buffer out;
    byte_buffer err;
    // Set when a stream was still held open after the child had ended; the streams then hold what
    // had arrived until what held them was ended.
    std::optional<held_streams> held;
    // What the child left running and the run ended once the streams had ended, or were given up.
    ended_processes left;
    // How many bytes of `out` and of `err` had come when the child exited: the rest came later,
    // from what it left running. The sizes themselves when nothing came late; SIZE_MAX, as for
    // nothing late, where no run measured them.
    std::size_t out_at_exit = SIZE_MAX;
    std::size_t err_at_exit = SIZE_MAX;

    bool came_late() const noexcept { return out_at_exit < out.size() || err_at_exit < err.size(); }
};

// A child process to run to completion with its three standard streams on pipes.
class command {
  public:
    // Runs exactly the file at `program`; a relative path is taken from the current directory,
    // also when it has no directory part. Nothing is looked up in PATH.
    explicit command(std::filesystem::path program);

    // Runs the program that PATH names `name`, as a shell would (and, on Windows, as
    // CreateProcessW searches without an application name).
    static command found_in_path(std::filesystem::path name);

    // Appends one argument, given as UTF-8 text or in native form.
    command& arg(std::string_view text);
    command& arg_native(os_string text);

    // Sets or removes a variable for the child alone. An edit of a name that already has one
    // replaces it, so the last edit of a name wins; names compare as the platform compares them.
    command& set_env(std::string_view name, std::string_view value);
    command& set_env_native(std::string_view name, os_string value);
    command& remove_env(std::string_view name);

    // The bytes to send to the child's standard input, which is then closed. Replaces what was
    // attached before. Without a payload the child's input is closed empty.
    command& stdin_bytes(std::string bytes);

    // Starts the child in `dir` rather than in the current directory. A relative program path
    // is still taken from the current directory of this process.
    command& working_directory(std::filesystem::path dir);

    // A directory that the child may write to when children run isolated (see isolation.hpp);
    // it must exist. Without isolation every directory is as writable as ever.
    command& writable(std::filesystem::path dir);

    // Starts the child, feeds its input on one thread, drains its two output streams on two
    // more, and waits for it without a time limit. When the child has ended, its streams are
    // read on to their end, whoever writes them, for at most `held_output_limit()` (time this
    // process spends stopped does not count, and a stream whose writers have all gone by the
    // time the holders were looked for is whole); then everything it left running is killed:
    // its control group where it has one (Linux, cgroup v2: everything it started, wherever it
    // went), its process group or job, and the orphans that came back to this process. That also
    // ends the output streams that those still held, and the result says what was held, what
    // was ended (each process once), where the child exited in each stream, and what could not
    // be listed or ended. A stream that something out of reach still holds once the ending is
    // over is given up with what had arrived, and says so. A child that ends without reading its
    // input is no error, and a stream that cannot be read counts as empty. When children run
    // isolated (see isolation.hpp), the child gets a private temporary directory as its TMPDIR,
    // removed when it has ended. Throws `os_error` when the child cannot be started (or isolated)
    // or waited for, and `error` when it stopped (it is killed), when memory ran out while
    // keeping its output (the rest of the stream is drained all the same, so the child is never
    // stuck), or when what it left running outlasted the time that ending it may take.
    captured_output run() const;

    const std::filesystem::path& program() const noexcept { return program_; }
    bool searches_path() const noexcept { return search_path_; }
    const std::vector<os_string>& args() const noexcept { return args_; }
    const std::vector<env_edit>& env_edits() const noexcept { return edits_; }
    const std::optional<std::string>& payload() const noexcept { return payload_; }
    const std::vector<std::filesystem::path>& writable_directories() const noexcept {
        return writable_;
    }

    // `base` (a list of `NAME=VALUE` entries) with the edits applied: a set name replaces every
    // inherited spelling of it, a removed name is gone, the rest passes through in order.
    std::vector<os_string> child_environment(std::vector<os_string> base) const;

  private:
    command& edit(os_string name, std::optional<os_string> value);

    std::filesystem::path program_;
    bool search_path_ = false;
    std::optional<std::filesystem::path> working_directory_;
    std::vector<os_string> args_;
    std::vector<env_edit> edits_;
    std::optional<std::string> payload_;
    std::vector<std::filesystem::path> writable_;
};

// Whether children start as leaders of sessions of their own (POSIX): without a controlling
// terminal, so that one that reads the terminal fails at once rather than stopping, and as
// leaders of their process groups, so that an interruption (containment.hpp) and the end of a run
// also reach what they started. Off by default: outside the terminal's foreground group, a child no
// longer gets the terminal's Ctrl-C, which only a watch for interruptions makes up for.
void own_sessions_for_children(bool own) noexcept;
bool own_sessions_for_children() noexcept;

// Whether each child starts in a control group of its own where the system allows one (Linux,
// cgroup v2), so that what it left running is found exactly and killed at once, however fast it
// forks. On by default; off, the sweep of orphans alone finds what children leave. Nothing on
// other systems.
void use_control_groups(bool use) noexcept;
bool use_control_groups() noexcept;

// How long a child's output streams may stay open once it has ended: what it left running may
// still write to them meanwhile, and what it writes counts. A stream still open after that is
// reported as held (`captured_output::held`), and what holds it is ended. 5 s by default.
void held_output_limit(std::chrono::milliseconds limit) noexcept;
std::chrono::milliseconds held_output_limit() noexcept;

}  // namespace testkit
