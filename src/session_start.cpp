#include "src/session_start.hpp"

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "src/json_text.hpp"
#include "src/live_sessions.hpp"

namespace tolv {

namespace {

constexpr std::string_view error_prefix = "tolv plugin-session-start: ";

// Variables that mark a session started by another tolv session, or inside a team; such a
// session is never offered an automatic pick.
constexpr std::array<std::string_view, 4> handoff_variables = {
    "TOLV_HANDOFF_CHILD", "TOLV_ECHO_COMMUNE", "TOLV_SKIP_RESUME", "ZORIRI_CODE_TEAM_NAME"};

hook_output bad_payload(std::string_view problem) {
    hook_output result;
    result.exit_code = 1;
    result.err = std::string(error_prefix) + std::string(problem) + '\n';
    return result;
}

bool is_set(const env_lookup& env, std::string_view name) {
    const std::optional<std::string> value = env(name);
    return value && !value->empty();
}

// A path from UTF-8 text, on every platform.
std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The home of the tool family: QOR_HOME, else `.qor` in the user's home.
std::optional<std::filesystem::path> qor_home(const env_lookup& env) {
    if (std::optional<std::string> home = env("QOR_HOME"); home && !home->empty()) {
        return utf8_path(*home);
    }
    for (const std::string_view name : {"HOME", "USERPROFILE"}) {
        if (std::optional<std::string> home = env(name); home && !home->empty()) {
            return utf8_path(*home) / ".qor";
        }
    }
    return std::nullopt;
}

std::vector<live_session> live_sessions(const env_lookup& env, hook_output& result) {
    const std::optional<std::filesystem::path> home = qor_home(env);
    if (!home) {
        return {};
    }
    std::vector<std::string> warnings;
    std::vector<live_session> sessions = find_live_sessions(*home, warnings);
    for (const std::string& warning : warnings) {
        result.err += "tolv: warning: " + warning + '\n';
    }
    return sessions;
}

std::string envelope(const std::string& context) {
    nlohmann::ordered_json answer;
    answer["hookSpecificOutput"]["hookEventName"] = "SessionStart";
    answer["hookSpecificOutput"]["additionalContext"] = context;
    // Names read from the disk may hold bytes that are not UTF-8; they must not stop the answer.
    return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

std::string auto_pick_context(const std::optional<std::string>& session_id,
                              const std::vector<live_session>& sessions) {
    std::string context(auto_pick_tag);
    context += "\nsession: ";
    context += session_id.value_or("unknown");
    context += "\nlive tolv sessions:";
    if (sessions.empty()) {
        context += " none";
    }
    for (const live_session& session : sessions) {
        context += "\n- " + session.tolv_id + " (session " + session.session_id + ")";
    }
    return context;
}

}  // namespace

hook_output plugin_session_start(std::string_view payload, const env_lookup& env) {
    const nlohmann::json event = parse_json_text(payload);
    if (event.is_discarded()) {
        return bad_payload("the event on standard input is not valid JSON");
    }
    if (!event.is_object()) {
        return bad_payload("the event on standard input is not a JSON object");
    }
    const auto source = event.find("source");
    if (source == event.end() || !source->is_string()) {
        return bad_payload("the event has no string member \"source\"");
    }
    std::optional<std::string> session_id;
    if (const auto id = event.find("session_id"); id != event.end() && !id->is_null()) {
        if (!id->is_string()) {
            return bad_payload("the event's member \"session_id\" is not a string");
        }
        session_id = id->get<std::string>();
    }

    hook_output result;
    if (const auto agent = event.find("agent_type"); agent != event.end() && !agent->is_null()) {
        return result;
    }
    for (const std::string_view name : handoff_variables) {
        if (is_set(env, name)) {
            return result;
        }
    }

    if (*source == "startup") {
        const std::vector<live_session> sessions = live_sessions(env, result);
        result.out = envelope(auto_pick_context(session_id, sessions));
    } else if (*source == "clear" && session_id) {
        for (const live_session& session : live_sessions(env, result)) {
            if (session.session_id == *session_id) {
                result.out = envelope("Session cleared. Live tolv session " + session.tolv_id +
                                      " is still bound to this session; carry on with it.");
                break;
            }
        }
    }
    return result;
}

}  // namespace tolv
