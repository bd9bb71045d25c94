#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// What the running process is: its id, its executable, and how executables are named here.
namespace testkit {

// The id of the running process.
std::uint32_t current_process_id() noexcept;

// The path of the running executable, or nothing when the system cannot tell.
std::optional<std::filesystem::path> current_executable();

// What executables' names end with: ".exe" on Windows, nothing elsewhere.
std::string_view executable_suffix() noexcept;

}  // namespace testkit
