#include "testkit/harness/locate.hpp"

#include <system_error>

#include "testkit/os/env.hpp"
#include "testkit/os/fs.hpp"
#include "testkit/os/this_process.hpp"

namespace testkit {

namespace {

constexpr std::string_view target_file_prefix = "TARGET_FILE_";

// The build names here the cache variable that it set `TARGET_FILE_<target>` from, when the
// user chose the path that way (CMake's TOLV_UNDER_TEST), so that messages send the user back to
// the setting they made rather than to a variable they never saw.
constexpr std::string_view cache_variable_prefix = "TARGET_CACHE_VARIABLE_";

std::optional<std::string> cache_variable_of(std::string_view target) {
    const std::optional<os_string> name =
        env::get(to_os_string(std::string(cache_variable_prefix) + std::string(target)));
    if (!name || name->empty()) {
        return std::nullopt;
    }
    return to_utf8_lossy(*name);
}

std::string display(const std::filesystem::path& path) {
    return quote(to_utf8_lossy(path.native()));
}

// Where a path from `variable` came from: the variable, or the cache variable behind it.
std::string variable_origin(std::string_view target, const std::string& variable) {
    if (const std::optional<std::string> cache = cache_variable_of(target)) {
        return "the CMake cache variable " + *cache + " (through " + variable + "; cmake -U" +
               *cache + " tests the one built here)";
    }
    return variable;
}

// The directory where the fallback candidate is looked for, or nothing when the running
// executable's own path is unknown.
std::optional<std::filesystem::path> fallback_directory() {
    const std::optional<std::filesystem::path> exe = current_executable();
    if (!exe) {
        return std::nullopt;
    }
    std::filesystem::path dir = exe->parent_path();
    if (dir.filename() == intermediate_directory_name) {
        dir = dir.parent_path();
    }
    return dir;
}

// The error when there is no candidate at all: a plain error, which a test's own code turns into
// its failure (see `expect_ok`) and which code outside a test reports as it sees fit.
[[noreturn]] void throw_unlocated(std::string_view target,
                                  const std::optional<std::filesystem::path>& searched) {
    const std::string variable = target_file_variable(target);
    std::string message = "environment variable " + variable + " is unset, and no " +
                          std::string(target) + std::string(executable_suffix()) +
                          " was found beside the test executable";
    message += searched ? ", in " + display(*searched) + "\n"
                        : " (the test executable's own path is unknown)\n";
    std::string published;
    for (const os_string& entry : env::snapshot()) {
        const std::string name = to_utf8_lossy(env::entry_name(entry));
        if (name.size() > target_file_prefix.size() && name.starts_with(target_file_prefix)) {
            if (!published.empty()) {
                published += ", ";
            }
            published += '"' + name.substr(target_file_prefix.size()) + '"';
        }
    }
    if (published.empty()) {
        message += "the build sets TARGET_FILE_ variables only for integration-test builds";
    } else {
        message += "the build set TARGET_FILE_ variables for: " + published;
    }
    throw not_built_error(std::move(message));
}

// `text` with each line break made "; ".
std::string on_one_line(std::string_view text) {
    std::string line;
    for (const char c : text) {
        if (c == '\n') {
            line += "; ";
        } else {
            line += c;
        }
    }
    return line;
}

}  // namespace

std::string target_file_variable(std::string_view target) {
    return std::string(target_file_prefix) + std::string(target);
}

std::string_view runner_variable() noexcept {
    return "TARGET_RUNNER_" TESTKIT_TARGET_PLATFORM;
}

std::string executable_candidate::provenance() const {
    return "the path " + display(path) + " came from " + origin;
}

executable_candidate locate_built_executable(std::string_view target) {
    const std::string variable = target_file_variable(target);
    if (std::optional<os_string> path = env::get(to_os_string(variable))) {
        std::filesystem::path located(std::move(*path));
        // A relative path is taken against the current directory, which the reader of a
        // message may not know.
        if (located.is_relative()) {
            // Appended piece by piece: GCC 12 at -O3 takes " " + a temporary for an overlapping
            // copy (a false -Wrestrict).
            std::error_code ec;
            const std::filesystem::path cwd = std::filesystem::current_path(ec);
            std::string origin = variable_origin(target, variable);
            origin += ", relative to the current directory ";
            origin += ec ? std::string("(itself unknown)") : display(cwd);
            return {std::move(located), std::move(origin)};
        }
        return {std::move(located), variable_origin(target, variable)};
    }
    const std::optional<std::filesystem::path> dir = fallback_directory();
    if (dir) {
        std::filesystem::path candidate =
            *dir / (std::string(target) + std::string(executable_suffix()));
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) {
            return {std::move(candidate), "the fallback beside the test executable, in " +
                                              display(*dir) + " (" + variable + " is unset)"};
        }
    }
    throw_unlocated(target, dir);
}

std::filesystem::path built_executable_candidate(std::string_view target) {
    return locate_built_executable(target).path;
}

std::string describe_target_under_test(std::string_view target) {
    const std::string heading = std::string(target) + " under test: ";
    const std::optional<std::string> cache = cache_variable_of(target);
    const std::string advice =
        cache ? "; point " + *cache + " at a built " + std::string(target) +
                    ", or configure with -U" + *cache + " to test the one built here"
              : "; build the " + std::string(target) + " target, or set " +
                    target_file_variable(target) + " to a built " + std::string(target);
    try {
        const executable_candidate located = locate_built_executable(target);
        const command cmd = built_executable_command(target);
        std::string line = heading;
        if (cmd.searches_path()) {
            line += "behind the runner " + display(cmd.program()) + " from " +
                    std::string(runner_variable()) + ", ";
        }
        return line + located.provenance();
    } catch (const error& e) {
        return heading + "none: " + on_one_line(e.what()) + advice;
    }
}

namespace {

template <class Char>
std::vector<std::basic_string<Char>> split_at_blanks(std::basic_string_view<Char> runner) {
    std::vector<std::basic_string<Char>> words;
    while (true) {
        const std::size_t blank = runner.find(Char(' '));
        words.emplace_back(runner.substr(0, blank));
        if (blank == std::basic_string_view<Char>::npos) {
            return words;
        }
        runner.remove_prefix(blank + 1);
    }
}

}  // namespace

std::vector<std::string> split_runner(std::string_view runner) {
    return split_at_blanks(runner);
}

std::vector<std::wstring> split_runner(std::wstring_view runner) {
    return split_at_blanks(runner);
}

command built_executable_command(std::string_view target) {
    const executable_candidate located = locate_built_executable(target);
    const std::filesystem::path& candidate = located.path;
    const std::string context = "no executable at " + display(candidate);
    const std::string origin = "\nthe path came from " + located.origin;
    entry_type type;
    try {
        type = entry_type_of(candidate, context);
    } catch (const os_error& e) {
        throw not_built_error(e.what() + origin);
    }
    if (type == entry_type::directory) {
        throw not_built_error(context + ": it is a directory" + origin);
    }
    if (type != entry_type::regular_file) {
        throw not_built_error(context + ": it is not a regular file" + origin);
    }

    const std::optional<os_string> runner = env::get(to_os_string(runner_variable()));
    if (!runner) {
        return command(candidate);
    }
    // Split and passed on in the system's own form, so that a runner's bytes that are not UTF-8
    // reach it as they stand.
    const std::vector<os_string> words = split_runner(os_string_view(*runner));
    // The runner's first word is a command as a shell would take it; the candidate after it is
    // the path that was checked above, passed on as it stands.
    command cmd = command::found_in_path(words.front());
    for (std::size_t i = 1; i < words.size(); ++i) {
        cmd.arg_native(words[i]);
    }
    cmd.arg_native(candidate.native());
    return cmd;
}

}  // namespace testkit
