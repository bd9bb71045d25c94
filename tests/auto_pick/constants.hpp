#pragma once

#include <string>
#include <string_view>

// The fixed data that the scenarios send and look for.
namespace auto_pick {

// The built executable that the scenarios run, found through TARGET_FILE_tolv.
inline constexpr std::string_view TOLV_TARGET = "tolv";

inline constexpr std::string_view TEST_SESSION_ID = "00000000-0000-4000-8000-000000000000";

inline constexpr std::string_view STARTUP_PAYLOAD =
    R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})";

inline constexpr std::string_view AGENT_STARTUP_PAYLOAD =
    R"({"source":"startup","agent_type":"thessa","session_id":"00000000-0000-4000-8000-000000000000"})";

// The clear payload for `session_id`, with no line break after it.
inline std::string clear_payload(std::string_view session_id) {
    std::string payload = R"({"source":"clear","session_id":")";
    payload += session_id;
    payload += R"("})";
    return payload;
}

// The tag that marks the auto-pick envelope, and the marks that pick out the envelope line.
inline constexpr std::string_view AUTO_PICK_TAG = "<qor-live-auto-pick>";
inline constexpr std::string_view HOOK_SPECIFIC_OUTPUT_MARK = "hookSpecificOutput";
inline constexpr std::string_view AUTO_PICK_TAG_NAME = "qor-live-auto-pick";
inline constexpr std::string_view SESSION_START_EVENT = R"("hookEventName":"SessionStart")";

// What a silent rejection must not say on standard error.
inline constexpr std::string_view AUTO_PICK_WORD = "auto-pick";

// The variables of the tool family that would turn a fresh session into a hand-off child or a
// guarded re-entry. The hook never inherits them from the test process; a scenario may set one.
inline constexpr std::string_view REMOVED_VARIABLES[] = {
    "TOLV_HANDOFF_CHILD", "QOR_TRAMPOLINE_GUARD",  "TOLV_ECHO_COMMUNE",
    "TOLV_SKIP_RESUME",   "ZORIRI_CODE_TEAM_NAME",
};

// The id under which the clear scenario registers its live session.
inline constexpr std::string_view CLEAR_TOLV_ID = "phase33-test-clear";

}  // namespace auto_pick
