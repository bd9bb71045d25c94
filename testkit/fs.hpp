#pragma once

#include <filesystem>
#include <string_view>

// File-system steps that report failures as `os_error`, naming the path.
namespace testkit {

// Creates `path` and every missing parent. A directory that exists already is no error;
// anything else in the way is.
void create_directories(const std::filesystem::path& path);

// Creates `path`, or truncates it when it exists, and writes all of `bytes` into it.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace testkit
