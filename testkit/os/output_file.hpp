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
// Created (or truncated) at construction. Every failure, of a write or of the final `close`, is
// an `os_error` that names the file: the file is complete only when `close` returned. Dropped
// without `close` (because an error is on its way), the file is closed and what the buffer held
// is lost. Move-only.
class output_file {
  public:
    explicit output_file(const std::filesystem::path& path);
    output_file(output_file&&) noexcept = default;
    output_file& operator=(output_file&&) noexcept = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file() = default;

    void write(std::string_view bytes);

    // Writes what the buffer holds and closes the file.
    void close();

  private:
    static constexpr std::size_t buffer_size = 1 << 20;

    std::string context_;  // "cannot write file "PATH"", for every error.
    unique_handle file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

}  // namespace testkit
