#include "src/hook_answer.hpp"

#include <cstddef>
#include <utility>

// The answer is one fixed object with two strings in it, so it is written here by hand rather
// than through nlohmann's JSON: its header alone took this file 5 to 7 seconds to compile in a
// Debug build, the longest step of the edit-to-verdict loop for every change that reached it.
// The text is the one that `nlohmann::ordered_json::dump(-1, ' ', false, replace)` writes, byte
// for byte, which tests/unit/hook_answer_test.cpp holds it to.
namespace tolv {
namespace {

// The length of the well-formed UTF-8 sequence that starts at `text[at]` (Table 3-7 of the
// Unicode Standard), or, when there is none, the negated length of its longest well-formed
// prefix (at least 1): the maximal subpart that one U+FFFD replaces, as nlohmann's decoder does.
std::ptrdiff_t utf8_sequence(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t needed = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return -1;
    }
    std::size_t taken = 1;
    while (taken <= needed && at + taken < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + taken]);
        if (next < low || next > high) {
            break;
        }
        ++taken;
        low = 0x80;
        high = 0xBF;
    }
    const auto length = static_cast<std::ptrdiff_t>(taken);
    return taken == needed + 1 ? length : -length;
}

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped (the short
// escapes where JSON has them, \u00xx with lower-case digits otherwise), other characters as they
// are, and each maximal ill-formed subpart of UTF-8 replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80) {
            const std::ptrdiff_t length = utf8_sequence(text, at);
            if (length > 0) {
                out.append(text.substr(at, static_cast<std::size_t>(length)));
                at += static_cast<std::size_t>(length);
            } else {
                out += "\xEF\xBF\xBD";
                at += static_cast<std::size_t>(-length);
            }
            continue;
        }
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += digits[byte >> 4];
                    out += digits[byte & 0x0F];
                } else {
                    out += static_cast<char>(byte);
                }
        }
        ++at;
    }
    out += '"';
}

}  // namespace

std::string hook_answer_line(std::string_view event_name, std::string context) {
    std::string line;
    line.reserve(context.size() + event_name.size() + 64);
    line += R"({"hookSpecificOutput":{"hookEventName":)";
    append_json_string(line, event_name);
    line += R"(,"additionalContext":)";
    append_json_string(line, context);
    line += "}}\n";
    return line;
}

}  // namespace tolv
