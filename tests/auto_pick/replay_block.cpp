#include "tests/auto_pick/replay_block.hpp"

#include <cstdint>
#include <string>

#include "testkit/harness/replay_site.hpp"
#include "testkit/harness/test_context.hpp"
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

std::string replay_context(const testkit::command& cmd) {
    // `command` keeps one edit per name, the last one made, as the child's environment has it.
    // Both lines are written in the replay's own quoting, so that a path's newline or escape
    // byte shows as what it is and the words can be copied into the replay.
    std::string set = "variables set:";
    std::string removed = "variables removed:";
    std::string env_words;
    for (const testkit::env_edit& edit : cmd.env_edits()) {
        if (!edit.value) {
            const std::string name = testkit::shell_word_native(edit.name);
            removed += ' ' + name;
            env_words += " -u " + name;
        }
    }
    const testkit::replay_site site = testkit::replay_site::current();
    for (const testkit::env_edit& edit : cmd.env_edits()) {
        if (edit.value) {
            const std::string assignment =
                testkit::shell_word(testkit::native_bytes(edit.name) + '=' +
                                    site.path(testkit::native_bytes(*edit.value)));
            set += ' ' + assignment;
            env_words += ' ' + assignment;
        }
    }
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
    if (has_equals) {
        program = "sh -c 'exec \"$0\" \"$@\"' " + program;
    }
    // The replay starts where the run ran: a relative path (the program's, or the one a runner
    // is given) is taken against that directory, and the hook runs in it.
    const std::string& start = site.prologue();

    std::string context = set + '\n' + removed + '\n';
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
    context += "replay: " + start + "printf " + testkit::printf_words(payload) + " | env" +
               env_words + ' ' + program + site.epilogue() + isolation + '\n';
    return context;
}

void note_replay(const testkit::command& cmd) {
    testkit::note_context({replay_context(cmd)});
}

}  // namespace auto_pick
