#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "testkit/os/handle.hpp"

namespace testkit {

// A temporary file that belongs to its owner alone and goes with it, for bytes that are written
// once and read back later in pieces instead of being held in memory: the failure message of a
// test that has ended, which may show hundreds of MiB of a hook's output.
//
// On Linux the file never has a name (O_TMPFILE); where the file system has no such files, it is
// created under a random name that is removed at once. On Windows it keeps a hidden random name
// until its handle closes, which deletes it, also when the process is killed. So a run that ends
// in any way leaves nothing behind.
//
// Every failure is an `error` (mostly an `os_error`) that names the directory. Move-only; a
// moved-from file owns nothing and holds no bytes.
class scratch_file {
  public:
    // A new, empty file in `dir`. Throws `os_error` when it cannot be made.
    static scratch_file create_in(const std::filesystem::path& dir);

    scratch_file(scratch_file&& other) noexcept;
    scratch_file& operator=(scratch_file&& other) noexcept;
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;
    ~scratch_file() = default;

    // Adds `bytes` at the end. Throws when they cannot all be written (a full disk, a file size
    // limit); the file may then hold some of them, and `size` counts none.
    void append(std::string_view bytes);

    // How many bytes were appended.
    std::size_t size() const noexcept { return size_; }

    // Fills `into` with the bytes that start at `offset`; the range must lie within `size()`.
    // Throws when they cannot all be read back.
    void read(std::size_t offset, std::span<char> into) const;

  private:
    scratch_file(unique_handle file, std::string where) noexcept
        : file_(std::move(file)), where_(std::move(where)) {}

    unique_handle file_;
    std::string where_;  // "the temporary file in "DIR"", for every error.
    std::size_t size_ = 0;
};

}  // namespace testkit
