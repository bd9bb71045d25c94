#pragma once

#include <filesystem>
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

// The platform's half of writing files: create or truncate `path` for writing, and write all of
// `bytes` to it. Failures throw `os_error` with `context`.
unique_handle create_for_writing(const std::filesystem::path& path, const std::string& context);
void write_all_to(native_handle file, std::string_view bytes, const std::string& context);

}  // namespace detail

}  // namespace testkit
