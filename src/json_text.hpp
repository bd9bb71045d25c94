#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace tolv {

// Parses `text` as exactly one JSON value with nothing but white space after it; anything else
// gives a discarded value. Unlike a bare `nlohmann::json::parse`, a NUL byte is no end of the
// text: nlohmann's lexer takes one for the end of input (lexer.hpp, "the null byte is needed
// when parsing from string literals") and would ignore whatever follows it. JSON allows no raw
// NUL anywhere (RFC 8259, sections 2 and 7), so a text holding one is invalid as a whole.
nlohmann::json parse_json_text(std::string_view text);

}  // namespace tolv
