#include "tests/auto_pick/replay_block.hpp"

#include <cstdint>
#include <string>

#include "testkit/harness/replay_site.hpp"
#include "testkit/harness/running_test.hpp"
#include "testkit/os/isolation.hpp"
#include "testkit/os/shell_line.hpp"

namespace auto_pick {

namespace {

// Payloads larger than this are described by their size alone.
constexpr std::size_t shown_payload_limit = 4096;

}  // namespace

void note_home(const std::filesystem::path& home) {
    const testkit::replay_site site = testkit::replay_site::current();
    testkit::note_context(
        {"home: ", testkit::shell_word(site.path(testkit::native_bytes(home.native()))), "\n"});
}

void note_seeded(std::string_view tolv_id, std::uint64_t pid) {
    const std::string where = "tolvery/" + std::string(tolv_id);
    testkit::note_context({"seeded: ", where, "/ready (empty), ", where,
                           "/info.json (live, with this test process's pid ", std::to_string(pid),
                           ")\n"});
}

namespace {

// The variables of a replay, as its two lines name them, and as the words that `env` takes.
struct replay_variables {
    std::string set = "variables set:";
    std::string removed = "variables removed:";
    std::string env_words;
};

replay_variables variables_of(const testkit::command& cmd, const testkit::replay_site& site) {
    // `command` keeps one edit per name, the last one made, as the child's environment has it.
    // Both lines are written in the replay's own quoting, so that a path's newline or escape
    // byte shows as what it is and the words can be copied into the replay.
    replay_variables variables;
    for (const testkit::env_edit& edit : cmd.env_edits()) {
        if (!edit.value) {
            const std::string name = testkit::shell_word_native(edit.name);
            variables.removed += ' ' + name;
            variables.env_words += " -u " + name;
        }
    }
    for (const testkit::env_edit& edit : cmd.env_edits()) {
        if (edit.value) {
            const std::string assignment =
                testkit::shell_word(testkit::native_bytes(edit.name) + '=' +
                                    site.path(testkit::native_bytes(*edit.value)));
            variables.set += ' ' + assignment;
            variables.env_words += ' ' + assignment;
        }
    }
    return variables;
}

// The program and its arguments as the replay runs them, after `prefix` (a debugger's words, or
// nothing).
std::string program_words(const testkit::command& cmd, const testkit::replay_site& site,
                          std::string_view prefix) {
    // A runner is named as PATH finds it; the program the run took from the current directory
    // is named where the replay finds it.
    std::string program = testkit::shell_program(cmd);
    if (!cmd.searches_path()) {
        program = site.program(program);
    }
    const bool has_equals = program.find('=') != std::string::npos;
    program = testkit::shell_word(program);
    for (const testkit::os_string& arg : cmd.args()) {
        program += ' ' + testkit::shell_word_native(arg);
    }
    // `env` would take a program path with a `=` for one more variable.
    if (has_equals && prefix.empty()) {
        program = "sh -c 'exec \"$0\" \"$@\"' " + program;
    }
    return std::string(prefix) + program;
}

// One shell line that feeds `payload` to the program as the run did, in the run's directory: a
// relative path (the program's, or the one a runner is given) is taken against it, and the hook
// runs in it.
std::string replay_line(const testkit::command& cmd, const testkit::replay_site& site,
                        const std::string& env_words, std::string_view prefix) {
    return site.prologue() + "printf " + testkit::printf_words(cmd.payload().value_or("")) +
           " | env" + env_words + ' ' + program_words(cmd, site, prefix) + site.epilogue();
}

}  // namespace

std::string replay_context(const testkit::command& cmd) {
    const testkit::replay_site site = testkit::replay_site::current();
    const replay_variables variables = variables_of(cmd, site);
    std::string context = variables.set + '\n' + variables.removed + '\n';
    const std::string payload = cmd.payload().value_or("");
    if (payload.size() > shown_payload_limit) {
        context += "payload: " + std::to_string(payload.size()) + " bytes, not shown\n";
        return context;
    }
    context += "payload: " + payload + '\n';
    // The namespaces of --hermetic are made by the run itself, between fork and exec; a shell
    // line cannot make them as they were, so the line says that it runs the hook without them.
    const std::string isolation =
        testkit::children_isolated() ? "  # runs unisolated; the test ran it with --hermetic" : "";
    context += "replay: " + replay_line(cmd, site, variables.env_words, {}) + isolation + '\n';
    return context;
}

std::string debug_context(const testkit::command& cmd) {
    if (cmd.payload().value_or("").size() > shown_payload_limit) {
        return {};
    }
    // gdb passes its own standard input, the payload, on to the program it runs; -batch leaves
    // it once the backtrace is printed.
    const testkit::replay_site site = testkit::replay_site::current();
    return "debug: " +
           replay_line(cmd, site, variables_of(cmd, site).env_words,
                       "gdb -q -batch -ex run -ex bt --args ") +
           '\n';
}

void note_replay(const testkit::command& cmd) {
    testkit::note_context({replay_context(cmd)});
}

}  // namespace auto_pick
