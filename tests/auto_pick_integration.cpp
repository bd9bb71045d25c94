// The integration tests of `tolv plugin-session-start`, the session-start hook: when it must
// answer with the auto-pick envelope, and when it must stay silent.
//
// Every test takes `env_lock`, makes a temporary home, points QOR_HOME at it, runs the hook with
// a fixed payload and environment, decodes what it wrote and checks it. Teardown runs in reverse
// order, by scope, whether the test passed or failed.

#include "tests/auto_pick_integration.hpp"

#include <optional>
#include <string>
#include <utility>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/running_test.hpp"
#include "testkit/os/shell_line.hpp"
#include "testkit/os/utf8.hpp"
#include "tests/auto_pick/constants.hpp"
#include "tests/auto_pick/envelope.hpp"
#include "tests/auto_pick/hook_command.hpp"
#include "tests/auto_pick/live_registry.hpp"
#include "tests/auto_pick/sandbox.hpp"

namespace auto_pick {

namespace {

using testkit::fail;

// One run of the hook: how it ended, and its two streams, each decoded when a check first looks
// at it. A check that fails on the exit status alone then never pays for decoding a standard
// output of hundreds of MiB. Decoding moves the captured bytes into the text: well-formed output
// is never copied.
//
// What came after the hook had exited, from processes it left, is the checks' as much as the
// rest (an agent host reads the stream to its end), but a quoted stream marks where the hook
// exited in it (`quoted_out`, `quoted_err`), so that no one looks for late bytes in the hook's own
// code.
class hook_run {
  public:
    explicit hook_run(testkit::captured_output output) : output_(std::move(output)) {}

    const testkit::exit_status& status() const noexcept { return output_.status; }
    const std::optional<testkit::held_streams>& held() const noexcept { return output_.held; }
    testkit::byte_buffer& out() { return decoded(output_.out, output_.out_at_exit, out_decoded_); }
    testkit::byte_buffer& err() { return decoded(output_.err, output_.err_at_exit, err_decoded_); }

    // The decoded streams as a failure quotes them, the exit marked where bytes came late; each
    // takes the stream.
    // Decoded first, in a statement of its own: decoding moves the offset at the exit to its
    // place in the decoded text, which must be read after that.
    testkit::byte_buffer quoted_out() {
        testkit::byte_buffer& text = out();
        return marked_at_exit(std::move(text), output_.out_at_exit, output_.left);
    }
    testkit::byte_buffer quoted_err() {
        testkit::byte_buffer& text = err();
        return marked_at_exit(std::move(text), output_.err_at_exit, output_.left);
    }

    // Whether `line`, a view into the decoded standard output, came after the hook had exited.
    bool came_late(std::string_view line) {
        const testkit::byte_buffer& text = out();
        return output_.out_at_exit < text.size() &&
               static_cast<std::size_t>(line.data() - text.data()) >= output_.out_at_exit;
    }
    const testkit::ended_processes& left() const noexcept { return output_.left; }
    // Where the hook exited in each decoded stream.
    std::size_t out_at_exit() {
        out();
        return output_.out_at_exit;
    }
    std::size_t err_at_exit() {
        err();
        return output_.err_at_exit;
    }

  private:
    // Decodes `stream` once. Where bytes came late, the hook's own part and the late part are
    // decoded apart, so that `at_exit` moves to the same place in the decoded text.
    static testkit::byte_buffer& decoded(testkit::byte_buffer& stream, std::size_t& at_exit,
                                         bool& done) {
        if (!done) {
            if (at_exit < stream.size()) {
                const std::string own = testkit::decode_utf8_lossy(stream.str().substr(0, at_exit));
                const std::string late = testkit::decode_utf8_lossy(stream.str().substr(at_exit));
                stream = testkit::byte_buffer(own + late);
                at_exit = own.size();
            } else {
                stream = testkit::decode_utf8_lossy(std::move(stream));
                at_exit = stream.size();
            }
            done = true;
        }
        return stream;
    }

    testkit::captured_output output_;
    bool out_decoded_ = false;
    bool err_decoded_ = false;
};

// Runs `cmd` once (`run_hook` releases it). With --show-output, the run is noted too, both
// streams decoded; otherwise nothing is copied or decoded for it.
hook_run run_and_decode(testkit::command cmd) {
    const bool noting = testkit::output_notes_wanted();
    const std::string line = noting ? testkit::shell_line(cmd) : std::string();
    hook_run run(run_hook(std::move(cmd)));
    if (noting) {
        note_hook_run(line, run.status(), run.out(), run.out_at_exit(), run.err(),
                      run.err_at_exit(), run.left());
    }
    return run;
}

// Fails with `rule` and `line`, a line of the decoded standard output, made in place from the
// buffer that holds it: a line may be the whole of a standard output of hundreds of MiB.
[[noreturn]] void fail_showing_line(std::string_view rule, hook_run& run, std::string_view line) {
    const bool late = run.came_late(line);
    testkit::byte_buffer& out = run.out();
    out.keep_only(line);
    if (late) {
        out.append("\n" + late_line_note(run.left()));
    }
    fail(rule, std::move(out));
}

// Before any other check: a capture that was still held open after the hook had exited is not
// whole, so no verdict on it can be a pass. What had arrived by then is shown, both streams.
void expect_whole(hook_run& run) {
    if (const std::optional<testkit::held_streams>& held = run.held()) {
        testkit::byte_buffer message = run.quoted_out();
        message.prepend(held_output_rule(*held) + "; got stdout:\n");
        message.append("\nstderr:\n");
        message.append(run.quoted_err());
        fail(std::move(message));
    }
}

// The checks of the silent scenarios: the two absence checks, standard output first, then that
// the hook did not crash. A hook may decline by any exit code, but one that a signal killed (or,
// on Windows, that ended by an exception) did not decline; that check comes last, so that a
// crash that also broke a rule of the streams is told by that rule's own message.
void expect_silent(hook_run& run, std::string_view stdout_rule, std::string_view stderr_rule) {
    if (contains(run.out(), AUTO_PICK_TAG)) {
        fail(std::string(stdout_rule) + "; got stdout:\n", run.quoted_out());
    }
    if (contains(run.err(), AUTO_PICK_WORD)) {
        fail(std::string(stderr_rule) + "; got stderr:\n", run.quoted_err());
    }
    if (run.status().crashed()) {
        fail(crash_rule(run.status()), run.quoted_err());
    }
}

}  // namespace

TESTKIT_TEST(emits_auto_pick_on_clean_startup) {
    const auto lock = env_lock();
    const testkit::temp_dir home = temp_home();
    const HomeVarGuard guard(home.path());

    testkit::command cmd = tolv_cmd(home.path());
    cmd.stdin_bytes(std::string(STARTUP_PAYLOAD));
    hook_run run = run_and_decode(std::move(cmd));

    expect_whole(run);
    if (!run.status().success()) {
        fail("tolv plugin-session-start exited non-zero: status=" + run.status().to_string() +
                 " stderr=",
             run.quoted_err());
    }
    const std::optional<std::string_view> found = envelope_line_in(run.out().view());
    if (!found) {
        fail_without_envelope(run.quoted_out(), run.quoted_err());
    }
    const std::string_view line = *found;
    if (!contains(line, SESSION_START_EVENT)) {
        fail_showing_line("envelope must carry SessionStart hookEventName; got: ", run, line);
    }
    if (!contains(line, AUTO_PICK_TAG)) {
        fail_showing_line("envelope must contain <qor-live-auto-pick> tag; got: ", run, line);
    }
}

TESTKIT_TEST(rejects_thessa_wrapper_agent_type) {
    const auto lock = env_lock();
    const testkit::temp_dir home = temp_home();
    const HomeVarGuard guard(home.path());

    testkit::command cmd = tolv_cmd(home.path());
    cmd.stdin_bytes(std::string(AGENT_STARTUP_PAYLOAD));
    hook_run run = run_and_decode(std::move(cmd));

    expect_whole(run);
    expect_silent(run, "thessa-wrapper session must NOT emit <qor-live-auto-pick>",
                  "thessa-wrapper rejection must be SILENT on stderr");
}

TESTKIT_TEST(rejects_silently_when_handoff_child) {
    const auto lock = env_lock();
    const testkit::temp_dir home = temp_home();
    const HomeVarGuard guard(home.path());

    testkit::command cmd = tolv_cmd(home.path());
    cmd.set_env("TOLV_HANDOFF_CHILD", "1");
    cmd.stdin_bytes(std::string(STARTUP_PAYLOAD));
    hook_run run = run_and_decode(std::move(cmd));

    expect_whole(run);
    expect_silent(run, "TOLV_HANDOFF_CHILD=1 must reject <qor-live-auto-pick> emission",
                  "TOLV_HANDOFF_CHILD=1 rejection must be SILENT on stderr");
}

TESTKIT_TEST(coexists_with_orvane_reorientation_on_clear) {
    const auto lock = env_lock();
    const testkit::temp_dir home = temp_home();
    const HomeVarGuard guard(home.path());
    seed_live_tolv(home.path(), CLEAR_TOLV_ID, TEST_SESSION_ID);
    std::string payload = clear_payload(TEST_SESSION_ID);

    testkit::command cmd = tolv_cmd(home.path());
    cmd.set_env("TOLV_SESSION_ID", TEST_SESSION_ID);
    cmd.set_env("QOR_TRAMPOLINE_GUARD", "1");
    cmd.stdin_bytes(std::move(payload));
    hook_run run = run_and_decode(std::move(cmd));

    expect_whole(run);
    expect_silent(run,
                  "source=clear must NOT emit <qor-live-auto-pick> (disjointness with "
                  "reorientation path)",
                  "source=clear path must be SILENT on auto-pick stderr");
}

namespace {

constexpr auto integration = testkit::test_kind::integration;

// Sorted by name; each position is where the compiler saw the test's declaration above.
constexpr testkit::test_descriptor registry[] = {
    TESTKIT_DESCRIBE(coexists_with_orvane_reorientation_on_clear, integration),
    TESTKIT_DESCRIBE(emits_auto_pick_on_clean_startup, integration),
    TESTKIT_DESCRIBE(rejects_silently_when_handoff_child, integration),
    TESTKIT_DESCRIBE(rejects_thessa_wrapper_agent_type, integration),
};
static_assert(testkit::sorted_and_unique(registry), "the registry must be sorted by unique names");

}  // namespace

std::span<const testkit::test_descriptor> test_registry() noexcept {
    return registry;
}

}  // namespace auto_pick
