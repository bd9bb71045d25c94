/*
 * Builds a live session's JSON record in memory, then writes it with an empty marker under the
 * given home and notes the entry for the failure report.
 */
#include "tests/auto_pick/live_registry.hpp"

#include <nlohmann/json.hpp>

#include "testkit/harness/running_test.hpp"
#include "testkit/os/fs.hpp"
#include "testkit/os/os_string.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/this_process.hpp"
#include "tests/auto_pick/replay_block.hpp"

namespace auto_pick {

std::string render_live_record(std::string_view tolv_id, std::string_view session_id,
                               std::uint32_t pid, std::uint64_t parent_pid) {
    // `ordered_json` keeps insertion order, and its compact dump escapes exactly `"`, `\` and the
    // control characters (with lower-case hex digits), leaving `/`, DEL and non-ASCII as they are.
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    // Assignment order is output order here, so moving a line changes the record's bytes.
    record["tolv_id"] = tolv_id;
    record["started"] = "2026-05-16 00:00:00 PDT";
    record["mode"] = "listen";
    record["pid"] = pid;
    record["session_id"] = session_id;
    record["state"] = "live";
    record["parent_pid"] = parent_pid;
    // With its default error handler, dump() throws if an id is not valid UTF-8.
    return record.dump();
}

void seed_live_tolv(const std::filesystem::path& home, std::string_view tolv_id,
                    std::string_view session_id) {
    const std::filesystem::path entry = home / "tolvery" / testkit::to_os_string(tolv_id);
    testkit::create_directories(entry);
    testkit::write_file(entry / "ready", "");
    // Both pid members get this test process's id, which belongs to a running process for as long
    // as the test waits on the hook.
    const std::uint64_t parent_pid = testkit::current_process_id();
    const std::string record =
        render_live_record(tolv_id, session_id, testkit::current_process_id(), parent_pid);
    testkit::write_file(entry / "info.json", record);
    // Comes last, so an entry whose writing failed is not reported as seeded.
    note_seeded(tolv_id, parent_pid);
}

}  // namespace auto_pick
