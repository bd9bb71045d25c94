#include "src/live_sessions.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "src/json_object.hpp"
#include "src/os_error.hpp"
#include "src/path_text.hpp"
#include "src/quote.hpp"
#include "src/registry_file.hpp"

namespace tolv {

namespace fs = std::filesystem;

namespace {

// A missing file or directory is an absent entry or an empty registry, and no fault.
bool is_absent(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// What one entry directory gave: a live session, or why the entry is skipped. The problem is
// empty for an entry that is simply not live, which is worth no warning.
struct entry_read {
    std::optional<live_session> session;
    std::string problem;
};

entry_read skipped_for(std::string problem) {
    return {std::nullopt, std::move(problem)};
}

// What is wrong with the `member` of a record that gave `id`, when the id is longer than
// `registry_id_limit`; nothing for an id within the limit and for none.
std::optional<std::string> overlong_id(std::string_view member,
                                       const std::optional<std::string>& id) {
    if (!id || id->size() <= registry_id_limit) {
        return std::nullopt;
    }
    return "info.json has a " + std::string(member) + " longer than " +
           std::to_string(registry_id_limit) + " bytes";
}

// The entry in `dir`, whose name is `name`.
entry_read read_entry(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    const fs::file_status ready = fs::status(dir / "ready", ec);
    if (ec && !is_absent(ec)) {
        return skipped_for(error_code_text("cannot read the entry directory", ec));
    }
    if (!fs::is_regular_file(ready)) {
        return {};
    }
    const file_read file = read_regular_file(dir / "info.json", "info.json", registry_file_limit);
    if (!file.bytes) {
        return skipped_for(file.problem);
    }
    constexpr std::array<std::string_view, 3> members = {"state", "session_id", "tolv_id"};
    json_object_read record =
        read_json_object(*file.bytes, members, registry_string_limit, registry_value_limit);
    if (const std::string problem =
            json_limit_problem(record.fault, registry_string_limit, registry_value_limit);
        !problem.empty()) {
        return skipped_for("info.json " + problem);
    }
    if (!record.object) {
        return skipped_for("info.json is not a JSON object");
    }
    // Moved out: the record is dropped when this entry has been read.
    const auto string_member = [&](std::size_t index) -> std::optional<std::string> {
        json_member& member = record.members[index];
        if (!member.is_string()) {
            return std::nullopt;
        }
        return std::move(member.text);
    };
    if (string_member(0) != "live") {
        return {};
    }
    std::optional<std::string> session_id = string_member(1);
    if (!session_id) {
        return skipped_for("info.json has no session_id");
    }
    std::optional<std::string> tolv_id = string_member(2);
    if (std::optional<std::string> problem = overlong_id("session_id", session_id)) {
        return skipped_for(std::move(*problem));
    }
    if (std::optional<std::string> problem = overlong_id("tolv_id", tolv_id)) {
        return skipped_for(std::move(*problem));
    }
    return {live_session{tolv_id ? std::move(*tolv_id) : name, std::move(*session_id)}, {}};
}

// The warnings about skipped entries: the first `registry_warning_limit` as they come, then
// only their number, so that no registry can make the warnings grow without bound.
class skipped_entries {
  public:
    explicit skipped_entries(std::vector<std::string>& warnings) : warnings_(warnings) {}

    void add(const std::string& name, std::string_view problem) {
        if (named_ == registry_warning_limit) {
            ++unnamed_;
            return;
        }
        warnings_.push_back("registry entry " + quote(name) + ": " + std::string(problem));
        ++named_;
    }

    // Counts the entries that were not named, if there were any.
    void finish() {
        if (unnamed_ == 0) {
            return;
        }
        warnings_.push_back(
            std::to_string(unnamed_) +
            (unnamed_ == 1 ? " more registry entry was" : " more registry entries were") +
            " skipped (only the first " + std::to_string(registry_warning_limit) + " are named)");
    }

  private:
    std::vector<std::string>& warnings_;
    std::size_t named_ = 0;
    std::size_t unnamed_ = 0;
};

// A live entry kept for the answer, with the name of its directory for the warning should a
// later entry displace it.
struct listed_entry {
    live_session session;
    std::string name;
};

// The order of the answer. Past the tolv id, which is all that tells entries apart in a healthy
// registry, the session id and the directory's name decide, so that which entries are listed,
// and in which order, never depends on the order in which the directories are read.
bool listed_before(const listed_entry& a, const listed_entry& b) {
    return std::tie(a.session.tolv_id, a.session.session_id, a.name) <
           std::tie(b.session.tolv_id, b.session.session_id, b.name);
}

}  // namespace

std::vector<live_session> find_live_sessions(const fs::path& home,
                                             std::vector<std::string>& warnings) {
    const fs::path registry = home / "tolvery";
    const auto unreadable = [&](const std::error_code& ec) {
        warnings.push_back(
            error_code_text("cannot read the registry " + quote(path_text(registry)), ec));
    };
    std::error_code ec;
    fs::directory_iterator it(registry, ec);
    if (ec) {
        if (!is_absent(ec)) {
            unreadable(ec);
        }
        return {};
    }
    skipped_entries skipped(warnings);
    // A heap whose top is the entry that comes last in the answer, so that a live entry past the
    // limit displaces it, or itself, in a few steps and the list never holds more than the limit.
    std::vector<listed_entry> listed;
    const std::string past_limit = "skipped: more than " + std::to_string(live_session_limit) +
                                   " live entries, and only the first " +
                                   std::to_string(live_session_limit) + " by id are listed";
    for (const fs::directory_iterator end; it != end;) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            std::string name = path_text(it->path().filename());
            entry_read entry = read_entry(it->path(), name);
            if (entry.session) {
                listed.push_back({std::move(*entry.session), std::move(name)});
                std::ranges::push_heap(listed, listed_before);
                if (listed.size() > live_session_limit) {
                    std::ranges::pop_heap(listed, listed_before);
                    skipped.add(listed.back().name, past_limit);
                    listed.pop_back();
                }
            } else if (!entry.problem.empty()) {
                skipped.add(name, entry.problem);
            }
        }
        if (it.increment(ec); ec) {
            unreadable(ec);
            break;
        }
    }
    skipped.finish();
    std::ranges::sort_heap(listed, listed_before);
    std::vector<live_session> sessions;
    sessions.reserve(listed.size());
    for (listed_entry& entry : listed) {
        sessions.push_back(std::move(entry.session));
    }
    return sessions;
}

}  // namespace tolv
