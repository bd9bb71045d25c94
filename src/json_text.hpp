#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "src/json_limits.hpp"

// The JSON parser that the tool's inputs go through, on nlohmann's: only the files that read
// documents include this. The rest of the tool takes what it needs through json_object.hpp,
// which keeps nlohmann's 100,000 lines out of the files that people edit most.
namespace tolv {

// The outcome of a parse: the document, or a discarded value and the fault.
struct parsed_json {
    nlohmann::json value;
    json_fault fault = json_fault::none;
};

// Parses `text` as exactly one JSON value with nothing but white space after it, nested at most
// `json_depth_limit` levels deep, holding at most `value_limit` values and no string longer
// than `string_limit` bytes between its quotes (escapes counted as written). Parsing stops at the
// first value past a limit, and at the first byte of a string past its limit, so a text that
// breaks one costs no more than the part of it read so far. Unlike a bare `nlohmann::json::parse`,
// a NUL byte is no end of the text: nlohmann's lexer takes one for the end of input (lexer.hpp,
// "the null byte is needed when parsing from string literals") and would ignore whatever follows
// it. JSON allows no raw NUL anywhere (RFC 8259, sections 2 and 7), so a text holding one is
// invalid as a whole. And unlike nlohmann, a number beyond the range of a double (1e400, an
// integer of 309 digits) is no fault: it is valid JSON, and the document holds the infinity of its
// sign that it rounds to (json_input.hpp).
parsed_json parse_json_text(std::string_view text,
                            std::size_t string_limit = json_unlimited_strings,
                            std::size_t value_limit = json_value_limit);

}  // namespace tolv
