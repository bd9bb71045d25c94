#include "src/hook_answer.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace tolv {

std::string hook_answer_line(std::string_view event_name, std::string context) {
    nlohmann::ordered_json answer;
    answer["hookSpecificOutput"]["hookEventName"] = event_name;
    answer["hookSpecificOutput"]["additionalContext"] = std::move(context);
    std::string line =
        answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line += '\n';
    return line;
}

}  // namespace tolv
