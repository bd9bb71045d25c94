#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "src/session_start.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>
#endif

namespace {

#ifdef _WIN32
// The event and the answer are bytes: no line-ending translation on the way in or out.
void use_binary_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

// Variables are read in UTF-16 and handed on as UTF-8, whatever the console's code page.
std::optional<std::string> environment_variable(std::string_view name) {
    const std::wstring wide_name(name.begin(), name.end());
    const wchar_t* value = _wgetenv(wide_name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, value, -1, utf8.data(), size, nullptr, nullptr);
    utf8.resize(utf8.size() - 1);
    return utf8;
}
#else
void use_binary_streams() {}

std::optional<std::string> environment_variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}
#endif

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
    const tolv::hook_output output = tolv::plugin_session_start(payload, environment_variable);
    write(stdout, output.out);
    write(stderr, output.err);
    return std::fflush(stdout) == 0 ? output.exit_code : 1;
}

}  // namespace

int main(int argc, char** argv) {
    use_binary_streams();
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
