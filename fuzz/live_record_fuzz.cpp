// The registry record for arbitrary ids: it parses back to its inputs, and every byte of its
// strings follows the escaping rules of the registry format.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "testkit/os/utf8.hpp"
#include "tests/auto_pick/live_registry.hpp"

namespace {

// Only `"`, `\` and the control characters are escaped; short forms where JSON has them.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Unsigned, so that the bytes of multi-byte UTF-8 characters, from 0x80 up, do not compare
        // as negative and fall below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20) {
                    char hex[7];
                    std::snprintf(hex, sizeof hex, "\\u%04x", byte);
                    out += hex;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

}  // namespace

using fuzz::check;

// Splits the input into a pid from the first four bytes, in host byte order, and two ids parted by
// the first NUL. On a little-endian machine, the bytes 01 00 00 00 'a' 'b' 00 'c' give pid 1 and
// the ids "ab" and "c".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) {
        return 0;
    }
    std::uint32_t pid;
    __builtin_memcpy(&pid, data, sizeof pid);
    const std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
    const std::size_t cut = rest.find('\0');
    // Decoded first because the JSON parser rejects strings that are not valid UTF-8. Without a
    // NUL, the whole rest is this id and the session id is empty; later NULs stay in the session
    // id.
    const std::string tolv_id = testkit::decode_utf8_lossy(std::string(rest.substr(0, cut)));
    const std::string session_id = testkit::decode_utf8_lossy(
        cut == std::string_view::npos ? std::string() : std::string(rest.substr(cut + 1)));

    const std::string record = auto_pick::render_live_record(tolv_id, session_id, pid, pid);
    // A record that is not valid JSON throws here, and the uncaught exception stops the fuzzer as
    // a failed check does.
    const nlohmann::json parsed = nlohmann::json::parse(record);
    check(parsed["tolv_id"] == tolv_id);
    check(parsed["session_id"] == session_id);
    check(parsed["pid"] == pid);
    check(parsed["parent_pid"] == pid);
    const std::string pid_text = std::to_string(pid);
    check(record == "{\"tolv_id\":\"" + escaped(tolv_id) +
                        "\",\"started\":\"2026-05-16 00:00:00 PDT\",\"mode\":\"listen\",\"pid\":" +
                        pid_text + ",\"session_id\":\"" + escaped(session_id) +
                        "\",\"state\":\"live\",\"parent_pid\":" + pid_text + "}");
    return 0;
}
