/*
 * Copies bytes unchanged between native text and UTF-8, both being char strings here; only to_utf8
 * and to_utf8_lossy look at validity, to refuse or to replace.
 */
#include "testkit/os/os_string.hpp"
#include "testkit/os/utf8.hpp"

namespace testkit {

os_string to_os_string(std::string_view utf8) {
    return os_string(utf8);
}

std::optional<std::string> to_utf8(os_string_view text) {
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    return std::string(text);
}

std::string to_utf8_lossy(os_string_view text) {
    return decode_utf8_lossy(std::string(text));
}

std::string native_bytes(os_string_view text) {
    return std::string(text);
}

}  // namespace testkit
