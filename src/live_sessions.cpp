#include "src/live_sessions.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "src/json_text.hpp"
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

std::optional<live_session> read_entry(const fs::path& dir, std::vector<std::string>& warnings) {
    const std::string name = path_text(dir.filename());
    const std::string where = "registry entry " + quote(name) + ": ";
    std::error_code ec;
    const fs::file_status ready = fs::status(dir / "ready", ec);
    if (ec && !is_absent(ec)) {
        warnings.push_back(where + error_code_text("cannot read the entry directory", ec));
        return std::nullopt;
    }
    if (!fs::is_regular_file(ready)) {
        return std::nullopt;
    }
    const file_read file = read_regular_file(dir / "info.json", "info.json", registry_file_limit);
    if (!file.bytes) {
        warnings.push_back(where + file.problem);
        return std::nullopt;
    }
    const parsed_json parsed = parse_json_text(*file.bytes);
    if (const std::string problem = json_limit_problem(parsed.fault); !problem.empty()) {
        warnings.push_back(where + "info.json " + problem);
        return std::nullopt;
    }
    const nlohmann::json& record = parsed.value;
    if (!record.is_object()) {
        warnings.push_back(where + "info.json is not a JSON object");
        return std::nullopt;
    }
    const auto string_member = [&](const char* member) -> std::optional<std::string> {
        const auto it = record.find(member);
        if (it == record.end() || !it->is_string()) {
            return std::nullopt;
        }
        return it->get<std::string>();
    };
    if (string_member("state") != "live") {
        return std::nullopt;
    }
    std::optional<std::string> session_id = string_member("session_id");
    if (!session_id) {
        warnings.push_back(where + "info.json has no session_id");
        return std::nullopt;
    }
    return live_session{string_member("tolv_id").value_or(name), std::move(*session_id)};
}

}  // namespace

std::vector<live_session> find_live_sessions(const fs::path& home,
                                             std::vector<std::string>& warnings) {
    std::vector<live_session> sessions;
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
        return sessions;
    }
    for (const fs::directory_iterator end; it != end;) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            if (std::optional<live_session> session = read_entry(it->path(), warnings)) {
                sessions.push_back(std::move(*session));
            }
        }
        if (it.increment(ec); ec) {
            unreadable(ec);
            break;
        }
    }
    std::ranges::sort(sessions, {}, &live_session::tolv_id);
    return sessions;
}

}  // namespace tolv
