#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "testkit/os/handle.hpp"

namespace testkit {

// A file written piece by piece through a buffer of its own, so that a large document (a report
// with messages of hundreds of MiB) is never built whole in memory.
//
// The file appears at its path, complete, only when `close` returned: until then the bytes go to
// a new file beside it, which `close` renames into place, so that a run ended half-way (by a
// second Ctrl-C, say) never leaves a truncated file where a reader expects a whole one; what was
// at the path before stays until then. On Linux that new file has no name until `close` gives it
// one just before the rename, so that a process killed meanwhile leaves nothing behind; elsewhere
// it is a hidden file named after the path and the process. A path that names something other than
// a regular file (a device such as /dev/null or /dev/full, a FIFO) is written in place, since
// renaming onto it would replace it. A link at the path is followed, and its target replaced, or
// created when it is not there yet.
//
// Every failure, of the creation, of a write or of the final `close`, is an `os_error` that names
// the file. Dropped without `close` (because an error is on its way), the file beside is removed
// and the path is left as it was. Move-only.
class output_file {
  public:
    explicit output_file(const std::filesystem::path& path);
    output_file(output_file&& other) noexcept;
    output_file& operator=(output_file&&) = delete;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();

    void write(std::string_view bytes);

    // Writes what the buffer holds and closes the file.
    void close();

  private:
    static constexpr std::size_t buffer_size = 1 << 20;

    std::string context_;  // "cannot write file "PATH"", for every error.
    std::filesystem::path path_;
    // The file beside `path_` that is written, until `close` renames it; empty when the path is
    // written in place, and once it was renamed.
    std::filesystem::path partial_;
    bool unnamed_ = false;  // `partial_` is only given to the file by `close`.
    unique_handle file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

}  // namespace testkit
