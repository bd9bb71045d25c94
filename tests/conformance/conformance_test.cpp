// The conformance suite: small faulty hooks stand in for `tolv`, each run through the built
// `auto_pick_integration`, which must fail with exactly the message for that fault, showing the
// hook's output, or pass the hooks it must pass.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testkit/harness/locate.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/support/crashes.hpp"
#include "tests/support/failure_header.hpp"
#include "tests/support/hook_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using support::script;

constexpr std::string_view emits = "emits_auto_pick_on_clean_startup";
constexpr std::string_view thessa = "rejects_thessa_wrapper_agent_type";
constexpr std::string_view handoff = "rejects_silently_when_handoff_child";
constexpr std::string_view clear = "coexists_with_orvane_reorientation_on_clear";
constexpr std::string_view rejection_tests[] = {thessa, handoff, clear};

// How long the runs below let a hook's output stay open after it exited. The cases of output held
// open wait it out, so it is short for them, and it is in their messages. Every other case runs
// with a limit that no late writer (200 ms) reaches, even on a machine that a fork storm in a
// neighbouring test keeps busy: there the run waits only as long as the output stays open, so the
// long limit costs nothing. It stays well inside Bazel's minute for this suite, so that a case
// whose output is held after all fails with its message rather than a timeout.
constexpr std::string_view held_output_limit = "2";
constexpr std::string_view patient_output_limit = "20";

// A copy of the fixture that the hook leaves behind, which writes `text` to standard output
// 200 ms after it started, and then ends.
script late_out(std::string_view text) {
    return script().raw("stdin=ignore").raw("sleep-ms=200").out(text);
}

#ifndef _WIN32
// A copy of the fixture that the hook leaves behind, holding one of its streams for ten minutes
// and letting go of the other (`let_go`: null-out or null-err), in a session of its own, as
// `setsid sleep 600 &` would be.
script holder(const char* let_go) {
    return script().raw("stdin=ignore").raw("own-session").raw(let_go).raw("sleep=600");
}
#endif

// The start of the message of a hook that left `streams` held open ("stdout was", ...), held by
// one process, whose id and command line stand where `{...}` is.
std::string held_rule(std::string_view streams) {
    return "tolv plugin-session-start exited, but its " + std::string(streams) +
           " still held open " + std::string(held_output_limit) +
           " s later by process {...}; an agent host reading the hook's output would wait for it; "
           "got stdout:\n";
}

const std::string envelope(support::ENVELOPE);

struct report {
    std::uint32_t status;
    std::string out;
};

// Runs `auto_pick_integration --exact <test>` with the fixture, configured by `hook`, as tolv,
// letting the hook's output stay open for `limit` seconds after it exited.
report run_integration(std::string_view test, const support::script& hook, std::string_view limit) {
    testkit::command cmd = support::integration_with_hook(hook);
    cmd.arg("--exact").arg(test).arg("--held-output-limit").arg(limit);
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.err, support::under_test_line(support::fixture_path()));
    return {output.status.code().value_or(9999), output.out.str()};
}

// The failure message that the report shows for `test`, or nothing when it shows none. The
// block goes on, after a blank line, with how to replay the run, which begins with the home.
std::optional<std::string> failure_message(const std::string& out, std::string_view test) {
    const std::string header = "\n" + support::failure_header(test) + "\n";
    const std::size_t start = out.find(header);
    const std::size_t end = out.rfind("\n\nhome: ");
    if (start == std::string::npos || end == std::string::npos || end < start + header.size()) {
        return std::nullopt;
    }
    return out.substr(start + header.size(), end - start - header.size());
}

struct conformance_case {
    const char* label;
    std::string_view test;
    support::script hook;
    std::optional<std::string> message;  // Nothing: the test must pass.
    // How the hook ended, on the test's report line, when it did not exit cleanly.
    std::optional<std::string> remark = std::nullopt;
};

// The test's line in the report: its verdict, and the remark, if any.
std::string report_line(const conformance_case& c, std::string_view verdict) {
    std::string line = "test " + std::string(c.test) + " ... " + std::string(verdict);
    if (c.remark) {
        line += " (" + *c.remark + ")";
    }
    return line + "\n";
}

void PrintTo(const conformance_case& c, std::ostream* os) {
    *os << c.label;
}

// Whether `text` is `pattern`, where each `{...}` in the pattern stands for any text without a
// line break (a process id and command line, which differ from run to run).
bool matches(std::string_view text, std::string_view pattern) {
    constexpr std::string_view any = "{...}";
    const std::size_t hole = pattern.find(any);
    if (hole == std::string_view::npos) {
        return text == pattern;
    }
    if (!text.starts_with(pattern.substr(0, hole))) {
        return false;
    }
    text.remove_prefix(hole);
    pattern.remove_prefix(hole + any.size());
    for (std::size_t taken = 0; taken <= text.size(); ++taken) {
        if (matches(text.substr(taken), pattern)) {
            return true;
        }
        if (taken < text.size() && text[taken] == '\n') {
            return false;
        }
    }
    return false;
}

class Conformance : public testing::TestWithParam<conformance_case> {};

TEST_P(Conformance, ReportsExactlyTheExpectedOutcome) {
    const conformance_case& c = GetParam();
    const bool held = c.message && c.message->find(" still held open ") != std::string::npos;
    const report result =
        run_integration(c.test, c.hook, held ? held_output_limit : patient_output_limit);
    // A crash fails its test, so the summary, which counts the crashes of tests that passed, never
    // names one here; it counts the hooks that left processes running, whatever the verdicts.
    EXPECT_EQ(result.out.find("hook crashed"), std::string::npos) << result.out;
    const bool left = c.remark && c.remark->find("running; ended") != std::string::npos;
    EXPECT_EQ(result.out.find("; 1 hook left processes running; finished in ") != std::string::npos,
              left)
        << result.out;
    if (c.message) {
        EXPECT_EQ(result.status, 101U) << result.out;
        EXPECT_NE(result.out.find(report_line(c, "FAILED")), std::string::npos) << result.out;
        const std::optional<std::string> message = failure_message(result.out, c.test);
        EXPECT_TRUE(message && matches(*message, *c.message)) << "expected:\n"
                                                              << *c.message << "\ngot:\n"
                                                              << message.value_or("(no message)");
    } else {
        EXPECT_EQ(result.status, 0U) << result.out;
        EXPECT_NE(result.out.find(report_line(c, "ok")), std::string::npos) << result.out;
    }
}

std::string not_found(std::string_view out, std::string_view err) {
    return "expected stdout to contain a hookSpecificOutput line with <qor-live-auto-pick>; got "
           "stdout:\n" +
           std::string(out) + "\nstderr:\n" + std::string(err);
}

const std::string replacement = "\xEF\xBF\xBD";

std::vector<conformance_case> clean_startup_cases() {
    return {
        {"conforming envelope", emits, script().out(envelope + "\n"), std::nullopt},
        {"envelope among other lines and stderr chatter", emits,
         script().out("starting\n" + envelope + "\ntrailing\n").err("auto-pick chosen\n"),
         std::nullopt},
        {"non-zero exit hides stdout", emits,
         script().out(envelope + "\n").err("boom\nagain\n").exit(1),
         "tolv plugin-session-start exited non-zero: status=exit status: 1 stderr=boom\nagain\n",
         "hook ended with exit status 1"},
        {"killed", emits, script().out(envelope + "\n").raw(support::crashes[0].action),
         "tolv plugin-session-start exited non-zero: status=" +
             std::string(support::crashes[0].status) + " stderr=",
         std::string(support::crashes[0].remark)},
        {"nothing written", emits, script(), not_found("", "")},
        {"no envelope line", emits, script().out("plain\n").err("why\n"),
         not_found("plain\n", "why\n")},
        {"marks on separate lines", emits, script().out("hookSpecificOutput\nqor-live-auto-pick\n"),
         not_found("hookSpecificOutput\nqor-live-auto-pick\n", "")},
        {"mark in another case", emits, script().out("HookSpecificOutput qor-live-auto-pick\n"),
         not_found("HookSpecificOutput qor-live-auto-pick\n", "")},
        {"invalid byte inside a mark shows U+FFFD", emits,
         script().out("hookSpecificOutput qor-live-auto\xFFpick\n").err("e\xC3\n"),
         not_found("hookSpecificOutput qor-live-auto" + replacement + "pick\n",
                   "e" + replacement + "\n")},
        {"event member missing", emits,
         script().out(R"({"hookSpecificOutput":{"additionalContext":"<qor-live-auto-pick>"}})"),
         R"(envelope must carry SessionStart hookEventName; got: {"hookSpecificOutput":{"additionalContext":"<qor-live-auto-pick>"}})"},
        {"blank after the event member's colon", emits,
         script().out(
             R"({"hookSpecificOutput":{"hookEventName": "SessionStart","x":"<qor-live-auto-pick>"}})"),
         R"(envelope must carry SessionStart hookEventName; got: {"hookSpecificOutput":{"hookEventName": "SessionStart","x":"<qor-live-auto-pick>"}})"},
        {"tag missing: brackets escaped", emits,
         script().out(
             R"({"hookSpecificOutput":{"hookEventName":"SessionStart","x":"\u003cqor-live-auto-pick\u003e"}})"),
         R"(envelope must contain <qor-live-auto-pick> tag; got: {"hookSpecificOutput":{"hookEventName":"SessionStart","x":"\u003cqor-live-auto-pick\u003e"}})"},
        {"both missing reports the event member", emits,
         script().out("hookSpecificOutput qor-live-auto-pick\n"),
         "envelope must carry SessionStart hookEventName; got: hookSpecificOutput "
         "qor-live-auto-pick"},
        {"CRLF envelope passes", emits, script().out("noise\r\n" + envelope + "\r\n"),
         std::nullopt},
        {"CRLF line shown without its carriage return", emits,
         script().out("hookSpecificOutput qor-live-auto-pick\r\n"),
         "envelope must carry SessionStart hookEventName; got: hookSpecificOutput "
         "qor-live-auto-pick"},
        {"two carriage returns keep one", emits,
         script().out("hookSpecificOutput qor-live-auto-pick\r\r\n"),
         "envelope must carry SessionStart hookEventName; got: hookSpecificOutput "
         "qor-live-auto-pick\r"},
        {"lone CR does not split", emits, script().out("hookSpecificOutput\rqor-live-auto-pick\n"),
         "envelope must carry SessionStart hookEventName; got: hookSpecificOutput\r"
         "qor-live-auto-pick"},
        {"last line without a line feed", emits, script().out("first\n" + envelope), std::nullopt},
        {"first of two envelope lines is judged", emits,
         script().out("hookSpecificOutput qor-live-auto-pick first\n" + envelope + "\n"),
         "envelope must carry SessionStart hookEventName; got: hookSpecificOutput "
         "qor-live-auto-pick first"},
        {"invalid byte on the envelope line", emits,
         script().out("hookSpecificOutput \xFE qor-live-auto-pick\n"),
         "envelope must carry SessionStart hookEventName; got: hookSpecificOutput " + replacement +
             " qor-live-auto-pick"},
        // What the hook's children write after it exited counts, as it does for an agent host
        // that reads the hook's output to its end.
        {"late envelope from a background process", emits,
         script().leave(late_out(envelope + "\n")), std::nullopt},
        // Output held open is waited for, within a bound, and then fails the test: the capture
        // was never whole. What held it is named and ended; its "grandchild done" after 30
        // seconds never comes.
        {"background process holding stdout", emits, script().out("plain\n").raw("grandchild=30"),
         held_rule("stdout and stderr were") + "plain\n\nstderr:\n",
         "left 1 process running; ended"},
#ifndef _WIN32
        // One stream held, the other let go of. (A copy of the fixture that Windows starts
        // keeps both of the hook's streams, whatever it does with its own.)
        {"stdout held by a background process", emits,
         script().leave(holder("null-err")).out(envelope + "\n"),
         held_rule("stdout was") + envelope + "\n\nstderr:\n", "left 1 process running; ended"},
        {"stderr held by a background process", emits,
         script().err("err before\n").leave(holder("null-out")).out(envelope + "\n"),
         held_rule("stderr was") + envelope + "\n\nstderr:\nerr before\n",
         "left 1 process running; ended"},
        // A daemon that let go of the streams does not delay the verdict; it is ended and said.
        {"detached daemon", emits, script().raw("daemon=600").out(envelope + "\n"), std::nullopt,
         "left 1 process running; ended"},
        // A hook that asks its parent to trace it is let go, and runs as it would untraced.
        {"asks to be traced", emits, script().raw("trace-me").out(envelope + "\n"), std::nullopt},
        // A traced hook's own breakpoint is passed on when it is let go, and ends it as it would
        // end it untraced.
        {"asks to be traced and hits a breakpoint", emits,
         script().raw("traced").signal(5).out(envelope + "\n"),
         "tolv plugin-session-start exited non-zero: status=signal: 5 (SIGTRAP) stderr=",
         "hook ended with signal 5 (SIGTRAP)"},
        // Nothing would ever continue a hook that stopped itself.
        {"stops itself", emits, script().out(envelope + "\n").raw("signal=19"),
         "failed to run tolv plugin-session-start: the child was stopped by signal 19 (SIGSTOP) "
         "and then killed, since nothing would ever have continued it\n" +
             support::tolv_provenance(support::fixture_path())},
#endif
    };
}

// The messages of the three rejection tests: standard output's rule, then standard error's.
std::pair<std::string, std::string> rejection_rules(std::string_view test) {
    if (test == thessa) {
        return {"thessa-wrapper session must NOT emit <qor-live-auto-pick>; got stdout:\n",
                "thessa-wrapper rejection must be SILENT on stderr; got stderr:\n"};
    }
    if (test == handoff) {
        return {"TOLV_HANDOFF_CHILD=1 must reject <qor-live-auto-pick> emission; got stdout:\n",
                "TOLV_HANDOFF_CHILD=1 rejection must be SILENT on stderr; got stderr:\n"};
    }
    return {
        "source=clear must NOT emit <qor-live-auto-pick> (disjointness with reorientation "
        "path); got stdout:\n",
        "source=clear path must be SILENT on auto-pick stderr; got stderr:\n"};
}

std::vector<conformance_case> rejection_cases() {
    std::vector<conformance_case> cases;
    for (const std::string_view test : rejection_tests) {
        const auto [stdout_rule, stderr_rule] = rejection_rules(test);
        const std::vector<conformance_case> for_test = {
            {"tag on stdout", test, script().out("plain <qor-live-auto-pick> text\n"),
             stdout_rule + "plain <qor-live-auto-pick> text\n"},
            {"naive envelope on stdout", test, script().out(envelope + "\n").err("x\n"),
             stdout_rule + envelope + "\n"},
            {"auto-pick on stderr", test, script().out("fine\n").err("skipping auto-pick\n"),
             stderr_rule + "skipping auto-pick\n"},
            {"tag name on stderr", test, script().err("qor-live-auto-pick"),
             stderr_rule + "qor-live-auto-pick"},
            {"both: only stdout is reported", test,
             script().out("<qor-live-auto-pick>").err("auto-pick"),
             stdout_rule + "<qor-live-auto-pick>"},
            {"invalid bytes shown as U+FFFD", test, script().out("\xFF<qor-live-auto-pick>\xC0"),
             stdout_rule + replacement + "<qor-live-auto-pick>" + replacement},
            {"nothing written", test, script(), std::nullopt},
            // The verdict stands on what the hook printed; how it ended is on the report line.
            {"nothing written, exit 7", test, script().exit(7), std::nullopt,
             "hook ended with exit status 7"},
            // The quoted stream marks where the hook exited, and what came after from what it
            // left: the background process may have ended by itself before it could be named.
            {"late tag from a background process", test,
             script().leave(late_out("<qor-live-auto-pick>\n")),
             stdout_rule +
                 "--- tolv plugin-session-start exited here; what follows came from processes it "
                 "left{...} ---\n<qor-live-auto-pick>\n"},
            {"decline by exit 3", test, script().exit(3), std::nullopt,
             "hook ended with exit status 3"},
            {"other hook output", test,
             script().out(
                 R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"hi"}})"),
             std::nullopt},
            {"bare tag name and word on stdout", test,
             script().out("qor-live-auto-pick auto-pick\n"), std::nullopt},
            {"other letter case or no hyphen on stderr", test,
             script().err("Auto-Pick AUTO-PICK autopick auto pick\n"), std::nullopt},
            {"escaped tag on stdout", test, script().out(R"(\u003cqor-live-auto-pick\u003e)"),
             std::nullopt},
        };
        cases.insert(cases.end(), for_test.begin(), for_test.end());
        // A hook may decline by any exit code, but a crash is no decline.
        for (const support::crash_kind& crash : support::crashes) {
            cases.push_back({crash.label, test, script().err("boom\n").raw(crash.action),
                             "tolv plugin-session-start crashed: status=" +
                                 std::string(crash.status) + " stderr=boom\n",
                             std::string(crash.remark)});
        }
    }
    return cases;
}

std::string case_name(const testing::TestParamInfo<conformance_case>& info) {
    const std::string_view test = info.param.test;
    std::string name = test == emits     ? "startup_"
                       : test == thessa  ? "agent_"
                       : test == handoff ? "child_"
                                         : "clear_";
    for (const char c : std::string_view(info.param.label)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    // Named by label, not by position, so that a case put in between renames none; labels are
    // unique within each instantiation (GoogleTest refuses duplicates).
    return name;
}

INSTANTIATE_TEST_SUITE_P(CleanStartup, Conformance, testing::ValuesIn(clean_startup_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(SilentRejections, Conformance, testing::ValuesIn(rejection_cases()),
                         case_name);

}  // namespace
