#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/session_start.hpp"

namespace {

constexpr std::string_view usage = R"(Usage: tolv <COMMAND>

Commands:
  plugin-session-start  Run the SessionStart hook: read one event as JSON on
                        standard input and answer on standard output

Options:
  -h, --help     Print this help
  -V, --version  Print the version
)";

void write(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

int usage_error(std::string_view problem) {
    write(stderr, "tolv: ");
    write(stderr, problem);
    write(stderr, "\n\n");
    write(stderr, usage);
    return 2;
}

bool read_all(std::FILE* stream, std::string& bytes) {
    char chunk[64 * 1024];
    while (true) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, stream);
        bytes.append(chunk, n);
        if (n < sizeof chunk) {
            return !std::ferror(stream);
        }
    }
}

int session_start() {
    std::string payload;
    if (!read_all(stdin, payload)) {
        write(stderr, "tolv plugin-session-start: cannot read standard input\n");
        return 1;
    }
    const tolv::hook_output output = tolv::plugin_session_start(
        payload, [](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            return value ? std::optional<std::string>(value) : std::nullopt;
        });
    write(stdout, output.out);
    write(stderr, output.err);
    return std::fflush(stdout) == 0 ? output.exit_code : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage_error("a command is required");
    }
    const std::string_view command = argv[1];
    if (command == "-h" || command == "--help") {
        write(stdout, usage);
        return 0;
    }
    if (command == "-V" || command == "--version") {
        write(stdout, "tolv " TOLV_VERSION "\n");
        return 0;
    }
    if (command != "plugin-session-start") {
        return usage_error("unknown command \"" + std::string(command) + "\"");
    }
    if (argc > 2) {
        return usage_error("plugin-session-start takes no arguments");
    }
    return session_start();
}
