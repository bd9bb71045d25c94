/*
 * Parses the whole text under the limits, then looks up each requested name and records what kind
 * of value it holds.
 */
#include "src/json_object.hpp"

#include <utility>

#include "src/json_text.hpp"

namespace tolv {

json_object_read read_json_object(std::string_view text, std::span<const std::string_view> names,
                                  std::size_t string_limit, std::size_t value_limit) {
    parsed_json parsed = parse_json_text(text, string_limit, value_limit);
    json_object_read read;
    read.fault = parsed.fault;
    // A valid `[1]` returns here with fault `none` and `object` false, so the fault alone does not
    // promise members.
    if (parsed.fault != json_fault::none || !parsed.value.is_object()) {
        return read;
    }
    read.object = true;
    read.members.reserve(names.size());
    for (const std::string_view name : names) {
        // Added before the lookup, so a missing name stays `absent` and `members[i]` still answers
        // `names[i]`.
        json_member& member = read.members.emplace_back();
        const auto found = parsed.value.find(name);
        if (found == parsed.value.end()) {
            continue;
        }
        if (found->is_null()) {
            member.kind = json_kind::null;
        } else if (found->is_string()) {
            member.kind = json_kind::string;
            // Leaves the document's string moved-from, so a name listed twice in `names` would not
            // get its text again.
            member.text = std::move(found->get_ref<std::string&>());
        } else {
            member.kind = json_kind::other;
        }
    }
    return read;
}

}  // namespace tolv
