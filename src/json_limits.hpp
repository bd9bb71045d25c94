#pragma once

#include <cstddef>
#include <limits>
#include <string>

// The limits on the JSON texts that the tool reads, and the faults of a text that breaks them,
// without the parser: see json_text.hpp for the parse and json_object.hpp for what most of the
// tool reads.
namespace tolv {

// How deep arrays and objects may nest in a text that the tool parses. An event and a registry
// record are each one object of strings and numbers, so 64 levels leave ample room for whatever
// a host adds. The byte caps on the inputs bound the text, not the document built from it:
// without this limit 60 MiB of `[` on standard input grows 60 million nested arrays, 4.5 GiB,
// and a 4 MiB registry record of `[` about 300 MiB.
inline constexpr std::size_t json_depth_limit = 64;

// How many values (scalars, arrays and objects, the outermost one included) a text may hold.
// An event or a record holds about ten. Without this limit a flat array within the 64 MiB cap
// on the event, 30 million `0,` or 20 million `[],`, builds a tree of 1.0 to 1.3 GiB. At 100,000
// values the tree stays near 20 MiB, even when every value is an object of its own.
inline constexpr std::size_t json_value_limit = 100'000;

// Why a text gave no document.
enum class json_fault {
    none,
    // Not exactly one JSON value with nothing but white space after it.
    invalid,
    // Arrays and objects nest more than `json_depth_limit` levels deep.
    too_deep,
    // More than the value limit: `json_value_limit`, or the caller's.
    too_many_values,
    // A string longer than the limit that the caller gave.
    string_too_long,
};

// No limit on the length of a string.
inline constexpr std::size_t json_unlimited_strings = std::numeric_limits<std::size_t>::max();

// What is wrong with a text that broke a limit, to follow its name, e.g. "is nested too deeply:
// more than 64 levels of arrays and objects"; `string_limit` and `value_limit` are the ones the
// text was parsed with.
// Empty for `none` and `invalid`, whose wording depends on what the caller expected to find.
std::string json_limit_problem(json_fault fault, std::size_t string_limit = json_unlimited_strings,
                               std::size_t value_limit = json_value_limit);

}  // namespace tolv
