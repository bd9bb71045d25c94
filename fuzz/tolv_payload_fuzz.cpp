// `tolv plugin-session-start` on any payload: it never crashes, and it either answers (nothing,
// or one envelope line) with exit code 0, or writes one error line with exit code 1.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "src/session_start.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const tolv::hook_output output = tolv::plugin_session_start(
        payload, [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    if (output.exit_code == 0) {
        check(output.err.empty());
        if (!output.out.empty()) {
            check(output.out.find('\n') == output.out.size() - 1);
            const nlohmann::json envelope = nlohmann::json::parse(output.out);
            check(envelope["hookSpecificOutput"]["hookEventName"] == "SessionStart");
        }
    } else {
        check(output.exit_code == 1);
        check(output.out.empty());
        check(!output.err.empty() && output.err.find('\n') == output.err.size() - 1);
    }
    return 0;
}
