#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// The bytes of the one shell word at the start of `text`, as `testkit::shell_word` writes words:
// bare, in single quotes, `\'` between them, and `$'\ooo'` for a control byte. Reading stops at
// the first blank or line feed outside quotes. Reading it back here, rather than comparing with
// `shell_word`'s own output, keeps a test from agreeing with the code it checks.
inline std::string shell_unword(std::string_view text) {
    std::string bytes;
    std::size_t i = 0;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') {
        if (text.substr(i, 2) == "$'") {
            // Only the octal escapes that the renderer writes: a backslash and three digits each.
            const std::size_t end = text.find('\'', i + 2);
            for (std::size_t at = i + 2; at + 4 <= end; at += 4) {
                const std::string digits(text.substr(at + 1, 3));
                bytes += static_cast<char>(std::stoi(digits, nullptr, 8));
            }
            i = end + 1;
        } else if (text[i] == '\'') {
            const std::size_t end = text.find('\'', i + 1);
            bytes += text.substr(i + 1, end - i - 1);
            i = end + 1;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            bytes += text[i + 1];
            i += 2;
        } else {
            bytes += text[i++];
        }
    }
    return bytes;
}

// The word that follows `mark` at the start of a line of `out`, read back as above, or nothing.
inline std::string shell_word_after(std::string_view out, std::string_view mark) {
    std::size_t at = out.starts_with(mark) ? 0 : out.find("\n" + std::string(mark));
    if (at == std::string_view::npos) {
        return {};
    }
    at += at == 0 && out.starts_with(mark) ? mark.size() : mark.size() + 1;
    return shell_unword(out.substr(at));
}

// The rest of the line that starts with `mark` in `out`, as it stands, or nothing.
inline std::string line_after(std::string_view out, std::string_view mark) {
    std::size_t at = out.starts_with(mark) ? 0 : out.find("\n" + std::string(mark));
    if (at == std::string_view::npos) {
        return {};
    }
    at += out.starts_with(mark) && at == 0 ? mark.size() : mark.size() + 1;
    return std::string(out.substr(at, out.find('\n', at) - at));
}

}  // namespace support
