/*
 * Reads a process's stat file whole and walks its fields in order, keeping the few that callers
 * need; a number that does not parse gives up the whole result. The exit checks work on that one
 * snapshot, so state and flags belong to the same reading.
 */
#include "testkit/os/proc_stat_linux.hpp"

#include <fcntl.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <system_error>

#include "testkit/os/whole_file_posix.hpp"

namespace testkit::detail {

std::optional<stat_fields> stat_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::string stat;
    if (!read_whole_file(AT_FDCWD, path, stat)) {
        return std::nullopt;
    }
    // The last parenthesis ends the name, whatever the name holds: in "7 (a) b) S 1" the state S
    // stands two characters after it and the 4th field four after it.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 4 > stat.size()) {
        return std::nullopt;
    }
    stat_fields fields{stat[name_end + 2], 0, 0, 0, 0};
    // The numbers from the 4th field on, each after one blank.
    const char* at = stat.data() + name_end + 4;
    const char* const end = stat.data() + stat.size();
    for (int field = 4; field <= 22; ++field) {
        unsigned long long number = 0;
        // The 8th field, the terminal's process group, may be -1.
        const bool negative = at < end && *at == '-';
        // from_chars takes no minus sign for an unsigned number, so it is skipped: -1 reads as 1,
        // in a field that is not kept.
        const auto [next, ec] = std::from_chars(at + (negative ? 1 : 0), end, number);
        if (ec != std::errc()) {
            return std::nullopt;
        }
        if (field == 4) {
            fields.parent = static_cast<pid_t>(number);
        } else if (field == 6) {
            fields.session = static_cast<pid_t>(number);
        } else if (field == 9) {
            fields.flags = static_cast<unsigned long>(number);
        } else if (field == 22) {
            fields.start_time = number;
        }
        at = next + 1;
    }
    return fields;
}

bool on_its_way_out(const stat_fields& fields) noexcept {
    constexpr unsigned long exiting = 0x4;  // PF_EXITING
    // The flag is set before the state turns to Z, so the state alone would miss an exit under
    // way.
    return fields.state == 'Z' || fields.state == 'X' || (fields.flags & exiting) != 0;
}

bool on_its_way_out(pid_t pid) {
    const std::optional<stat_fields> fields = stat_of(pid);
    return fields && on_its_way_out(*fields);
}

}  // namespace testkit::detail
