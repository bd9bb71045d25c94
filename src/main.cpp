#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/os_error.hpp"
#include "src/quote.hpp"
#include "src/session_start.hpp"
#include "src/version.hpp"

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

// Writes to standard error. Nothing can be reported when that fails, so failures are ignored.
void note(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Writes `text` to standard output and flushes it, so that a full disk or a closed stream is
// seen here and not lost at exit. Gives `exit_code`, or 1 after a line on standard error that
// starts with `prefix` when the write failed.
int deliver(std::string_view text, std::string_view prefix, int exit_code) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                         std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (written) {
        return exit_code;
    }
    const int code = errno;
    note(std::string(prefix) + tolv::errno_text("cannot write to standard output", code) + '\n');
    return 1;
}

int usage_error(std::string_view problem) {
    note("tolv: ");
    note(problem);
    note("\n\n");
    note(usage);
    return 2;
}

constexpr std::string_view hook_prefix = "tolv plugin-session-start: ";

// A generous limit for one event: a host sends a few hundred bytes.
constexpr std::size_t payload_limit = 64 * 1024 * 1024;

// Reads all of standard input, up to `payload_limit` bytes. Gives nothing after a line on
// standard error when the input cannot be read or is larger.
std::optional<std::string> read_payload() {
    std::string bytes;
    std::vector<char> chunk(64 * 1024);
    while (true) {
        errno = 0;
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), stdin);
        if (n > payload_limit - bytes.size()) {
            note(std::string(hook_prefix) + "the event on standard input is larger than " +
                 std::to_string(payload_limit) + " bytes\n");
            return std::nullopt;
        }
        bytes.append(chunk.data(), n);
        if (n < chunk.size()) {
            if (std::ferror(stdin)) {
                const int code = errno;
                note(std::string(hook_prefix) +
                     tolv::errno_text("cannot read standard input", code) + '\n');
                return std::nullopt;
            }
            return bytes;
        }
    }
}

int session_start() {
    const std::optional<std::string> payload = read_payload();
    if (!payload) {
        return 1;
    }
    const tolv::hook_output output = tolv::plugin_session_start(*payload, environment_variable);
    note(output.err);
    return deliver(output.out, hook_prefix, output.exit_code);
}

int run(int argc, char** argv) {
    use_binary_streams();
    if (argc < 2) {
        return usage_error("a command is required");
    }
    const std::string_view command = argv[1];
    if (command == "-h" || command == "--help") {
        return deliver(usage, "tolv: ", 0);
    }
    if (command == "-V" || command == "--version") {
        return deliver("tolv " TOLV_VERSION "\n", "tolv: ", 0);
    }
    if (command != "plugin-session-start") {
        // Quoted like every name the tool prints, so that an escape sequence or a bell in the
        // argument reaches the terminal as text and cannot move the cursor or hide the line.
        return usage_error("unknown command " + tolv::quote(command));
    }
    if (argc > 2) {
        return usage_error("plugin-session-start takes no arguments");
    }
    return session_start();
}

}  // namespace

// Nothing escapes: running out of memory anywhere, or any other exception, is one line on
// standard error and exit code 1, never an abort. The messages are written without allocating.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("tolv: out of memory\n", stderr);
    } catch (const std::exception& error) {
        std::fputs("tolv: ", stderr);
        for (const char* c = error.what(); *c != '\0'; ++c) {
            std::fputc(*c == '\n' || *c == '\r' ? ' ' : *c, stderr);
        }
        std::fputc('\n', stderr);
    } catch (...) {
        std::fputs("tolv: unexpected error\n", stderr);
    }
    return 1;
}
