#include <cstdio>
#include <string>

#include "testkit/os/exit_status.hpp"

namespace testkit {

std::string exit_status::to_string() const {
    // Exit codes are unsigned 32-bit numbers; a crash leaves an NTSTATUS such as 0xC0000005,
    // which reads better in hexadecimal.
    std::string text = "exit status: " + std::to_string(code_);
    if ((code_ & 0x80000000U) != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, " (0x%08x)", static_cast<unsigned>(code_));
        text += hex;
    }
    return text;
}

}  // namespace testkit
