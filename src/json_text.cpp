#include "src/json_text.hpp"

namespace tolv {

nlohmann::json parse_json_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace tolv
