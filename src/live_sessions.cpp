#include "src/live_sessions.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

namespace tolv {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<live_session> read_entry(const std::filesystem::path& dir,
                                       std::vector<std::string>& warnings) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / "ready", ec)) {
        return std::nullopt;
    }
    const std::string where = "registry entry " + dir.filename().string();
    const std::optional<std::string> text = read_file(dir / "info.json");
    if (!text) {
        warnings.push_back(where + ": cannot read info.json");
        return std::nullopt;
    }
    const nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
    if (!record.is_object()) {
        warnings.push_back(where + ": info.json is not a JSON object");
        return std::nullopt;
    }
    const auto string_member = [&](const char* name) -> std::optional<std::string> {
        const auto it = record.find(name);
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
        warnings.push_back(where + ": info.json has no session_id");
        return std::nullopt;
    }
    return live_session{string_member("tolv_id").value_or(dir.filename().string()),
                        std::move(*session_id)};
}

}  // namespace

std::vector<live_session> find_live_sessions(const std::filesystem::path& home,
                                             std::vector<std::string>& warnings) {
    std::vector<live_session> sessions;
    std::error_code ec;
    std::filesystem::directory_iterator it(home / "tolvery", ec);
    if (ec) {
        return sessions;
    }
    for (const std::filesystem::directory_entry& entry : it) {
        if (entry.is_directory(ec)) {
            if (std::optional<live_session> session = read_entry(entry.path(), warnings)) {
                sessions.push_back(std::move(*session));
            }
        }
    }
    std::ranges::sort(sessions, {}, &live_session::tolv_id);
    return sessions;
}

}  // namespace tolv
