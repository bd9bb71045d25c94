#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Reading one file of the session registry. The registry lies in the user's home, where anything
// may have been put in place of a record: a directory, a FIFO, a link to a device. Only a
// regular file is read, and only up to a size limit, so that none of these can crash, block or
// exhaust the tool. The limit bounds the bytes; the nesting and value limits of json_limits.hpp
// bound the document parsed from them.
namespace tolv {

// A generous limit for one registry file: a record is a few hundred bytes.
inline constexpr std::size_t registry_file_limit = 4 * 1024 * 1024;

// The outcome of a read: the bytes, or a problem that names the file by `label`, e.g.
// "info.json is not a regular file" or "cannot open info.json: Permission denied (os error 13)".
struct file_read {
    std::optional<std::string> bytes;
    std::string problem;

    // A read that found `problem` instead of bytes.
    static file_read failure(std::string problem) { return {std::nullopt, std::move(problem)}; }
};

// Reads the whole of `path` when it is a regular file (links followed) of at most `limit`
// bytes. The type is that of what was opened, not of the name, and the open never waits for a
// FIFO's writer or a device.
file_read read_regular_file(const std::filesystem::path& path, std::string_view label,
                            std::size_t limit);

// The text of "is larger than the limit" for `label`, shared by the platforms.
std::string too_large_problem(std::string_view label, std::size_t limit);

}  // namespace tolv
