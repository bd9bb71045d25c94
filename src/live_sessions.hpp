#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolv {

// One entry of the session registry: `<home>/tolvery/<tolv_id>/` with a `ready` marker and an
// `info.json` record whose state is "live".
struct live_session {
    std::string tolv_id;
    std::string session_id;
};

// The live entries under `home`, sorted by id. Entries without the marker or with another state
// are skipped; an entry whose record is no regular file, is too large, cannot be read or
// parsed, or breaks the nesting or value limits of json_text.hpp is skipped with a line in
// `warnings`, and so is an entry directory that cannot be read. A registry directory that
// cannot be read gives a line too; a missing one is empty.
std::vector<live_session> find_live_sessions(const std::filesystem::path& home,
                                             std::vector<std::string>& warnings);

}  // namespace tolv
