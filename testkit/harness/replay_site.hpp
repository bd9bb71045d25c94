#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where a replay by hand of what a test ran takes place once the run has ended, and how the
// replay names this run's paths there.
namespace testkit {

// Normally a replay runs where the run ran: it starts with `cd` to the run's working directory,
// and paths stay as they are.
//
// Under Bazel the sandbox that the test ran in is gone once it ends. A failing test's home is
// then kept in the test's undeclared outputs (TEST_UNDECLARED_OUTPUTS_DIR), which Bazel 4 zips
// into `outputs.zip` beside the test's log, and the executables stay in the runfiles tree. The
// replay then runs from the top of the workspace, through the links that `.bazelrc` puts under
// `build/` (`build/bazel-testlogs`, `build/bazel-bin`): it first unpacks the outputs, and names
// the home and the program there.
class replay_site {
  public:
    // The site of a run in `cwd`, with Bazel's outputs directory when Bazel gave one. Outside
    // Bazel's output tree the outputs directory changes nothing.
    replay_site(std::optional<std::filesystem::path> cwd,
                std::optional<std::filesystem::path> undeclared_outputs);

    // The site of the run in progress (see `replay_site_scope`), or of a plain run in the
    // current directory when none is.
    static replay_site current();

    // Where the homes of tests go so that a failing one outlives the run: Bazel's outputs
    // directory, or nothing for the usual place.
    const std::optional<std::filesystem::path>& homes_parent() const noexcept {
        return homes_parent_;
    }
    // The replay's first words ("cd DIR && ", or unpacking Bazel's outputs), and a comment for
    // its end (or nothing).
    const std::string& prologue() const noexcept { return prologue_; }
    const std::string& epilogue() const noexcept { return epilogue_; }
    // `bytes`, a path of this run or a value that starts with one, as the replay names it.
    std::string path(std::string_view bytes) const;
    // A program's path as the replay names it: a relative one is taken from the runfiles.
    std::string program(std::string_view bytes) const;

  private:
    std::optional<std::filesystem::path> homes_parent_;
    std::string prologue_;
    std::string epilogue_;
    std::string outputs_;         // Bazel's outputs directory as this run sees it, or empty.
    std::string outputs_after_;   // Where the replay finds it, relative to the workspace.
    std::string runfiles_after_;  // Where the replay finds the runfiles, or empty.
};

// Makes `site` the run's replay site for one scope: the harness sets it for each run.
class replay_site_scope {
  public:
    explicit replay_site_scope(replay_site site);
    ~replay_site_scope();
    replay_site_scope(const replay_site_scope&) = delete;
    replay_site_scope& operator=(const replay_site_scope&) = delete;

  private:
    std::optional<replay_site> previous_;
};

}  // namespace testkit
