#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace support {

// Builds a HOOK_FIXTURE script for the fixture program (tests/hooks/hook_fixture.cpp), escaping
// every byte that the script syntax or the environment could not carry as it is.
class script {
  public:
    script& out(std::string_view bytes) { return action("out=" + escape(bytes)); }
    script& err(std::string_view bytes) { return action("err=" + escape(bytes)); }
    script& exit(int code) { return action("exit=" + std::to_string(code)); }
    script& signal(int number) { return action("signal=" + std::to_string(number)); }
    script& record(std::string_view dir) { return action("record=" + escape(dir)); }
    script& raw(std::string_view action_text) { return action(std::string(action_text)); }
    // Leaves a copy of the fixture running `copy` with the hook's streams (the action leave=).
    script& leave(const script& copy) { return action("leave=" + escape(copy.text())); }

    const std::string& text() const noexcept { return text_; }

    static std::string escape(std::string_view bytes) {
        std::string text;
        for (const char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '\\' || c == ';') {
                text += '\\';
                text += c;
            } else if (byte < 0x20 || byte >= 0x7F) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", byte);
                text += hex;
            } else {
                text += c;
            }
        }
        return text;
    }

  private:
    script& action(const std::string& text) {
        if (!text_.empty()) {
            text_ += ';';
        }
        text_ += text;
        return *this;
    }

    std::string text_;
};

}  // namespace support
