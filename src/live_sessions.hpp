#pragma once

#include <cstddef>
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

// The limits below bound what a registry of any size costs: each record is read, parsed and
// dropped before the next, so the memory that stays is the list, and the answer and the warnings
// are bounded by the number of entries they name and the length of what they repeat. Without
// them, 40 live records of 4 MiB session ids took 628 MiB and gave a 168 MB answer.

// How many live entries are listed at most: the first by tolv id. A user has a handful of
// sessions live at a time.
inline constexpr std::size_t live_session_limit = 256;

// The longest session id and tolv id, in bytes, that a record may give; the answer repeats both
// for every entry it lists. A session id is a UUID of 36 bytes, a tolv id a directory's name.
inline constexpr std::size_t registry_id_limit = 1024;

// The longest string, in bytes between its quotes, that a record may hold. The parse stops at the
// first byte past it, before the string is built, so a record of one long string costs little
// more than its bytes. A record's strings are ids, a state and a time, all short.
inline constexpr std::size_t registry_string_limit = 64 * 1024;

// How many values a record may hold. A record holds about ten; the limit of an event
// (`json_value_limit`, 100,000) would let each record build a document of about 19 MiB, which
// alone is more than the few MiB that tolv may take whatever the registry holds.
inline constexpr std::size_t registry_value_limit = 1000;

// How many skipped entries are named, each in a warning of its own; one more line counts the
// rest.
inline constexpr std::size_t registry_warning_limit = 100;

// The live entries under `home`, at most `live_session_limit` of them, sorted by tolv id (then
// by session id, then by the directory's name, so that which entries are listed depends on the
// registry alone). Entries without the marker or with another state are skipped; an entry whose
// record is no regular file, is too large, cannot be read or parsed, breaks the nesting, value
// or string limits, has no session id, gives an id longer than `registry_id_limit`, or comes
// after the first `live_session_limit` live ones is skipped with a line in `warnings`, and so is
// an entry directory that cannot be read; past `registry_warning_limit` such lines, one last line
// counts the entries not named. A registry directory that cannot be read gives a line too; a
// missing one is empty.
std::vector<live_session> find_live_sessions(const std::filesystem::path& home,
                                             std::vector<std::string>& warnings);

}  // namespace tolv
