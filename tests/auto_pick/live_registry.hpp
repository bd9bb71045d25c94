#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The on-disk registry of live tolv sessions, as the tool under test reads it:
// `<home>/tolvery/<tolv_id>/ready` (an empty marker) and `<home>/tolvery/<tolv_id>/info.json`.
namespace auto_pick {

// The `info.json` record, byte for byte: one compact JSON object with the members tolv_id,
// started, mode, pid, session_id, state and parent_pid, in that order, and no line break.
std::string render_live_record(std::string_view tolv_id, std::string_view session_id,
                               std::uint32_t pid, std::uint64_t parent_pid);

// Places one live entry for this process under `home`. `tolv_id` is taken verbatim as one path
// component. Creating the directories or writing either file fails the test with the system's
// error and the path; what was written before the failing step stays, for the home's removal.
void seed_live_tolv(const std::filesystem::path& home, std::string_view tolv_id,
                    std::string_view session_id);

}  // namespace auto_pick
