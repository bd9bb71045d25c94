#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// `tolv plugin-session-start`: the hook that an agent host runs when a session starts. It reads
// one SessionStart event as JSON and may answer with one envelope line.
namespace tolv {

struct hook_output {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Reads a variable of the hook's environment; nothing when it is unset.
using env_lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The tag that marks the answer a host turns into an automatic pick of a live session.
inline constexpr std::string_view auto_pick_tag = "<qor-live-auto-pick>";

// Handles one SessionStart event:
// - "startup" without an agent type, in a session that is not a hand-off child: the auto-pick
//   envelope, listing the live sessions of the registry;
// - "clear" with a live registry entry for the same session id: a reorientation envelope;
// - an agent type, a hand-off child, any other source: silence.
// A payload that is not a JSON object, breaks the nesting or value limits of json_limits.hpp, or
// whose members have the wrong types, gives one line on standard error and exit code 1.
hook_output plugin_session_start(std::string_view payload, const env_lookup& env);

}  // namespace tolv
