#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

// A new, private, empty directory that is removed with all its contents when the owner goes.
//
// Move-only. A moved-from or default-constructed `temp_dir` is empty: it owns nothing and its
// destructor does nothing.
class temp_dir {
  public:
    temp_dir() noexcept = default;
    temp_dir(temp_dir&& other) noexcept;
    temp_dir& operator=(temp_dir&& other) noexcept;
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    ~temp_dir();

    // Creates ".tmp" plus six random letters or digits directly inside the system's directory
    // for temporary files. Throws `os_error` when the directory cannot be made.
    static temp_dir create();

    // The same, inside `parent`, which must exist.
    static temp_dir create_in(const std::filesystem::path& parent);

    // The absolute path of the directory; empty for an empty `temp_dir`.
    const std::filesystem::path& path() const noexcept { return path_; }

    bool empty() const noexcept { return path_.empty(); }

    // Removes the directory now and leaves this object empty. What cannot be removed stays, with
    // one warning line on standard error that names the directory.
    void remove() noexcept;

  private:
    friend class keep_temp_dirs_of_failures;

    explicit temp_dir(std::filesystem::path path) noexcept : path_(std::move(path)) {}

    std::filesystem::path path_;
};

// While it lives, a `temp_dir` that the calling thread destroys is not removed at once but handed
// to this scope, which keeps it or removes it once the test's verdict is known: the runner keeps
// what a failing test made, however it failed (an exception, or a result), and removes what a
// passing one made, also one that threw and caught, or was expected to fail. `remove()` removes
// a `temp_dir` as always. Scopes nest; the innermost applies.
class keep_temp_dirs_of_failures {
  public:
    keep_temp_dirs_of_failures() noexcept;
    // Removes what it still holds.
    ~keep_temp_dirs_of_failures();
    keep_temp_dirs_of_failures(const keep_temp_dirs_of_failures&) = delete;
    keep_temp_dirs_of_failures& operator=(const keep_temp_dirs_of_failures&) = delete;

    // The directories handed over so far, which stay; the scope no longer holds them.
    std::vector<std::filesystem::path> keep() noexcept;

  private:
    friend class temp_dir;

    std::vector<std::filesystem::path> held_;
    keep_temp_dirs_of_failures* previous_;
};

// The directory for temporary files, in absolute form: the test's own directory that a test
// runner names in TEST_TMPDIR, when it names one, else the system's (see
// `detail::platform_temp_directory`).
std::filesystem::path system_temp_directory();

// Removes `path` and everything below it, as far as it can, and says whether it is gone. Symbolic
// links (and, on Windows, other reparse points) are removed as entries and never followed, so
// nothing outside `path` is touched, whatever a child planted inside it. On Linux a mount point
// inside (a tmpfs, a directory bound from elsewhere) is never entered, and stays with what leads
// to it. On POSIX, directories inside that their owner may not read, write or search get those
// permissions back first, and the depth of the tree costs no descriptors.
bool remove_tree(const std::filesystem::path& path) noexcept;

namespace detail {

// ".tmp" plus six random letters or digits: a name for something temporary that no other run
// will pick.
std::string random_temp_name();

// The system's directory for temporary files, in absolute form: TMPDIR, else /tmp, on POSIX; what
// GetTempPathW says on Windows.
std::filesystem::path platform_temp_directory();

// Makes `path` as a directory that only the owner may use. Returns false when something of that
// name exists already; throws `os_error` on any other failure.
bool make_private_directory(const std::filesystem::path& path);

}  // namespace detail

}  // namespace testkit
