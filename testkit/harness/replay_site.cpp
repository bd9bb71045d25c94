#include "testkit/harness/replay_site.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include "testkit/os/os_string.hpp"
#include "testkit/os/shell_line.hpp"

namespace testkit {

namespace {

// The links to Bazel's output trees, as `.bazelrc`'s --symlink_prefix makes them.
constexpr std::string_view bazel_links = "build/bazel-";

// The part of a path inside Bazel's output tree below `bazel-out/<configuration>/<tree>/`, such
// as "tests/auto_pick_integration/shard_2_of_4/test.outputs" for the tree "testlogs"; nothing
// when the path lies elsewhere.
std::optional<std::string> below_output_tree(const std::string& path, std::string_view tree) {
    const std::size_t out = path.rfind("/bazel-out/");
    if (out == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t configuration = out + std::string_view("/bazel-out/").size();
    const std::size_t slash = path.find('/', configuration);
    if (slash == std::string::npos || path.compare(slash + 1, tree.size(), tree) != 0 ||
        path.size() <= slash + 1 + tree.size() || path[slash + 1 + tree.size()] != '/') {
        return std::nullopt;
    }
    return path.substr(slash + 2 + tree.size());
}

// The first directory on the way to `dir`, from the root down, that other users may not enter
// (no search permission for others); nothing when every one of them may, or when one cannot be
// looked at. A replay line that starts with `cd` into it works for its owner alone.
std::optional<std::filesystem::path> closed_to_others(const std::filesystem::path& dir) {
    std::filesystem::path walked;
    for (const std::filesystem::path& part : dir) {
        walked /= part;
        std::error_code ec;
        const std::filesystem::file_status status = std::filesystem::status(walked, ec);
        if (ec) {
            return std::nullopt;
        }
        if ((status.permissions() & std::filesystem::perms::others_exec) ==
            std::filesystem::perms::none) {
            return walked;
        }
    }
    return std::nullopt;
}

std::mutex site_lock;
std::optional<replay_site> active_site;

}  // namespace

replay_site::replay_site(std::optional<std::filesystem::path> cwd,
                         std::optional<std::filesystem::path> undeclared_outputs) {
    if (undeclared_outputs && cwd) {
        std::string outputs = native_bytes(undeclared_outputs->native());
        while (outputs.size() > 1 && outputs.ends_with('/')) {
            outputs.pop_back();
        }
        const std::optional<std::string> logs = below_output_tree(outputs, "testlogs");
        const std::optional<std::string> runfiles =
            below_output_tree(native_bytes(cwd->native()), "bin");
        if (logs && runfiles) {
            homes_parent_ = std::move(*undeclared_outputs);
            outputs_ = std::move(outputs);
            outputs_after_ = std::string(bazel_links) + "testlogs/" + *logs;
            runfiles_after_ = std::string(bazel_links) + "bin/" + *runfiles;
            prologue_ = "unzip -oq " + shell_word(outputs_after_ + "/outputs.zip") + " -d " +
                        shell_word(outputs_after_) + " && ";
            epilogue_ = "  # in the workspace, once the test has failed";
            return;
        }
    }
    if (cwd) {
        prologue_ = "cd " + shell_word_native(cwd->native()) + " && ";
        // The hook runs where the run ran, and relative paths are taken from there, so the line
        // keeps that directory; where another user cannot enter it, the line says so.
        if (const std::optional<std::filesystem::path> closed = closed_to_others(*cwd)) {
            epilogue_ = "  # the cd needs " + shell_word_native(closed->native()) +
                        ", which other users may not enter: run the test from a directory "
                        "that they may, to replay as one of them";
        }
    }
}

replay_site replay_site::current() {
    {
        const std::lock_guard lock(site_lock);
        if (active_site) {
            return *active_site;
        }
    }
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    return replay_site(ec ? std::nullopt : std::optional(std::move(cwd)), std::nullopt);
}

std::string replay_site::path(std::string_view bytes) const {
    if (!outputs_.empty() && bytes.starts_with(outputs_) &&
        (bytes.size() == outputs_.size() || bytes[outputs_.size()] == '/')) {
        return outputs_after_ + std::string(bytes.substr(outputs_.size()));
    }
    return std::string(bytes);
}

std::string replay_site::program(std::string_view bytes) const {
    if (runfiles_after_.empty() || bytes.starts_with('/')) {
        return std::string(bytes);
    }
    if (bytes.starts_with("./")) {
        bytes.remove_prefix(2);
    }
    return runfiles_after_ + '/' + std::string(bytes);
}

replay_site_scope::replay_site_scope(replay_site site) {
    const std::lock_guard lock(site_lock);
    previous_ = std::exchange(active_site, std::move(site));
}

replay_site_scope::~replay_site_scope() {
    const std::lock_guard lock(site_lock);
    active_site = std::move(previous_);
}

}  // namespace testkit
