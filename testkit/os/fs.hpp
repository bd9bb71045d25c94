#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "testkit/os/handle.hpp"

// File-system steps that report failures as `os_error`, naming the path.
namespace testkit {

// Creates `path` and every missing parent. A directory that exists already is no error;
// anything else in the way is.
void create_directories(const std::filesystem::path& path);

// What stands at a path, links followed.
enum class entry_type { regular_file, directory, other };

// The type of what is at `path`, following links. Throws `os_error` with `context` when the
// system cannot tell, for instance because nothing is there.
entry_type entry_type_of(const std::filesystem::path& path, const std::string& context);

// Creates `path`, or truncates it when it exists, and writes all of `bytes` into it.
void write_file(const std::filesystem::path& path, std::string_view bytes);

namespace detail {

// The platform's half of writing files: create or truncate `path` for writing (with `exclusive`,
// only create it, failing when something is there), write all of `bytes` to it, and put the file
// `from` in the place of `to` in one step, replacing what was there. Failures throw `os_error`
// with `context`.
unique_handle create_for_writing(const std::filesystem::path& path, const std::string& context,
                                 bool exclusive = false);
void write_all_to(native_handle file, std::string_view bytes, const std::string& context);
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  const std::string& context);

// A new file without a name in the directory `dir`, open for writing, which vanishes with its
// last descriptor unless `give_name` links it in first (Linux's O_TMPFILE). An empty handle where
// the platform or the file system has no such files.
unique_handle create_unnamed_in(const std::filesystem::path& dir) noexcept;
void give_name(const unique_handle& file, const std::filesystem::path& path,
               const std::string& context);

// The platform's half of a scratch file (see scratch_file.hpp). `create_unnamed_scratch_in` opens
// a new file without a name in `dir` for reading and writing, or gives an empty handle where the
// platform or the file system has no such files. `create_scratch_at` creates `path` for reading
// and writing, so that the file goes when its handle is closed, or at once by name: an empty
// handle when something of that name exists, an `os_error` with `context` for any other failure.
unique_handle create_unnamed_scratch_in(const std::filesystem::path& dir) noexcept;
unique_handle create_scratch_at(const std::filesystem::path& path, const std::string& context);

// Writes all of `bytes` at `offset`, and fills all of `into` from `offset`, whatever the handle's
// own position. A read that meets the end of the file first is an `error`; failures throw with
// `context`.
void write_all_at(native_handle file, std::uint64_t offset, std::string_view bytes,
                  const std::string& context);
void read_all_at(native_handle file, std::uint64_t offset, std::span<char> into,
                 const std::string& context);

}  // namespace detail

}  // namespace testkit
