#pragma once

#include <string>
#include <string_view>

// The line that a hook answers an agent host with, printed as JSON.
namespace tolv {

// `{"hookSpecificOutput":{"hookEventName":EVENT,"additionalContext":CONTEXT}}` and a line break,
// with the members in that order. Bytes of `context` that are not UTF-8 (names read from the
// disk may hold such) are replaced by U+FFFD rather than stop the answer. `context` is moved in,
// so that a long one is not copied again.
std::string hook_answer_line(std::string_view event_name, std::string context);

}  // namespace tolv
