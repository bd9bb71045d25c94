#include "testkit/harness/json_report.hpp"

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

namespace testkit {

namespace {

using json = nlohmann::ordered_json;

void write_line(std::ostream& out, const json& event) {
    out << event.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

std::string_view event_of(verdict v) {
    switch (v) {
        case verdict::passed:
            return "ok";
        case verdict::failed:
            return "failed";
        case verdict::ignored:
            return "ignored";
        case verdict::interrupted:
            return "interrupted";
    }
    return "failed";
}

// The message of `test` as the text of one JSON string. A failure message that was spilled into a
// scratch file is read back into it a piece at a time: the event is built whole before it is
// written, so it needs the message in memory for that while, as it always did.
std::string message_of(const test_descriptor& test, const outcome& result) {
    std::string text;
    text.reserve(result.message.size());
    for_each_message_piece(test, result, [&](std::string_view piece) { text += piece; });
    return text;
}

}  // namespace

void json_reporter::start(std::size_t count) {
    json event = {{"type", "suite"}, {"event", "started"}, {"test_count", count}};
    if (hermetic_) {
        event["hermetic"] = true;
    }
    write_line(stream_.begin(), event);
    stream_.end();
}

void json_reporter::repeats(const round_tally& tally) {
    json tests = json::array();
    for (const auto& [test, counts] : tally.tests()) {
        tests.push_back({{"name", test->name},
                         {"passed", counts.passed},
                         {"failed", counts.failed},
                         {"not_run", counts.other}});
    }
    write_line(stream_.begin(), {{"type", "suite"},
                                 {"event", "repeats"},
                                 {"rounds", tally.rounds()},
                                 {"planned", tally.planned()},
                                 {"tests", std::move(tests)}});
    stream_.end();
}

void json_reporter::started(const test_descriptor& test) {
    write_line(stream_.begin(), {{"type", "test"}, {"event", "started"}, {"name", test.name}});
    stream_.end();
}

void json_reporter::finished(const test_descriptor& test, const outcome& result) {
    json event = {{"type", "test"},
                  {"name", test.name},
                  {"event", event_of(result.verdict)},
                  {"exec_time", result.seconds}};
    if (!result.message.empty()) {
        event["message"] = message_of(test, result);
    }
    // How to run again by hand what a failing test ran, as the console shows it under the failure.
    if (result.verdict == verdict::failed && !result.notes.replay.empty()) {
        event["context"] = result.notes.replay;
    }
    if (!result.notes.remark.empty()) {
        event["remark"] = result.notes.remark;
    }
    if (result.notes.crashed) {
        event["hook_crashed"] = true;
    }
    if (result.notes.left_running != 0) {
        event["hook_left_running"] = result.notes.left_running;
    }
    // Where the hook exited in its streams, when output came after that from what it left.
    if (result.notes.late_output) {
        event["hook_exit_offsets"] = {{"stdout", result.notes.late_output->out},
                                      {"stderr", result.notes.late_output->err}};
    }
    if (!result.notes.leftover_failure.empty()) {
        event["hook_leftover_failure"] = result.notes.leftover_failure;
    }
    if (show_output_ && (!result.notes.replay.empty() || !result.notes.output.empty())) {
        event["stdout"] = result.notes.replay + result.notes.output.str();
    }
    write_line(stream_.begin(), event);
    stream_.end();
}

void json_reporter::running_long(const test_descriptor& test, std::chrono::milliseconds) {
    write_line(stream_.begin(), {{"type", "test"}, {"event", "timeout"}, {"name", test.name}});
    stream_.end();
}

bool json_reporter::summary(const run_record& record, std::size_t filtered_out, double seconds) {
    const run_counts counts = count_of(record);
    write_line(stream_.begin(), {{"type", "suite"},
                                 {"event", counts.ok() ? "ok" : "failed"},
                                 {"passed", counts.passed},
                                 {"failed", counts.failed},
                                 {"ignored", counts.ignored},
                                 {"interrupted", counts.interrupted},
                                 {"hooks_crashed", counts.crashed},
                                 {"hooks_left_running", counts.left_running},
                                 {"hooks_leftover_failures", counts.leftover_failures},
                                 {"measured", 0},
                                 {"filtered_out", filtered_out},
                                 {"exec_time", seconds}});
    stream_.end();
    return counts.ok();
}

}  // namespace testkit
