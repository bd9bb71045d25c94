#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/json_limits.hpp"

// What the tool reads of a JSON document: the members of one object, by name. The event on
// standard input and each registry record are read so. The parse itself is json_text.hpp's;
// this header keeps nlohmann's out of the files that only look at members.
namespace tolv {

// What a member of an object holds, as the tool tells values apart.
enum class json_kind {
    absent,
    null,
    string,
    // A number, a boolean, an array or an object.
    other,
};

// One member of an object.
struct json_member {
    json_kind kind = json_kind::absent;
    // The string, for `json_kind::string`; empty otherwise.
    std::string text;

    bool is_string() const noexcept { return kind == json_kind::string; }
    // Present with any value but null.
    bool has_value() const noexcept { return kind != json_kind::absent && kind != json_kind::null; }
};

// The outcome of `read_json_object`.
struct json_object_read {
    // As the parse found the text (see `parse_json_text`).
    json_fault fault = json_fault::none;
    // Whether the document is an object; false for a fault.
    bool object = false;
    // One for each name asked for, in that order; empty unless `object`.
    std::vector<json_member> members;
};

// Parses `text` as `parse_json_text` does, with the same limits, and takes from the object it
// holds the members named in `names`. The strings are moved out of the document, not copied:
// a member may be as long as the text. Where an object names a member twice, the last one
// counts, as in nlohmann's documents.
json_object_read read_json_object(std::string_view text, std::span<const std::string_view> names,
                                  std::size_t string_limit = json_unlimited_strings,
                                  std::size_t value_limit = json_value_limit);

}  // namespace tolv
