#include "src/session_start.hpp"

#include <array>
#include <filesystem>

#include "src/hook_answer.hpp"
#include "src/json_object.hpp"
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

// A path from UTF-8 text, on every platform (on Windows, through UTF-16).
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

std::string envelope(std::string context) {
    return hook_answer_line("SessionStart", std::move(context));
}

// The context is built in the session id's own buffer, which the parser grew with room to
// spare: an id may be as long as the event, and a copy of it would cost that much again.
std::string auto_pick_context(std::optional<std::string> session_id,
                              const std::vector<live_session>& sessions) {
    std::string context = session_id ? std::move(*session_id) : std::string("unknown");
    context.insert(0, std::string(auto_pick_tag) + "\nsession: ");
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
    // The members the hook looks at, in this order.
    constexpr std::array<std::string_view, 3> members = {"source", "session_id", "agent_type"};
    json_object_read event = read_json_object(payload, members);
    if (event.fault == json_fault::invalid) {
        return bad_payload("the event on standard input is not valid JSON");
    }
    if (event.fault != json_fault::none) {
        return bad_payload("the event on standard input " + json_limit_problem(event.fault));
    }
    if (!event.object) {
        return bad_payload("the event on standard input is not a JSON object");
    }
    const json_member& source = event.members[0];
    json_member& id = event.members[1];
    const json_member& agent = event.members[2];
    if (!source.is_string()) {
        return bad_payload("the event has no string member \"source\"");
    }
    std::optional<std::string> session_id;
    if (id.has_value()) {
        if (!id.is_string()) {
            return bad_payload("the event's member \"session_id\" is not a string");
        }
        // Moved out, not copied: an id may be as long as the event, and the member is not read
        // again.
        session_id = std::move(id.text);
    }

    hook_output result;
    if (agent.has_value()) {
        return result;
    }
    for (const std::string_view name : handoff_variables) {
        if (is_set(env, name)) {
            return result;
        }
    }

    if (source.text == "startup") {
        const std::vector<live_session> sessions = live_sessions(env, result);
        result.out = envelope(auto_pick_context(std::move(session_id), sessions));
    } else if (source.text == "clear" && session_id) {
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
