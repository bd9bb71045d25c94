#include "tests/auto_pick/sandbox.hpp"

#include <cstdio>
#include <exception>

#include "testkit/harness/replay_site.hpp"
#include "testkit/harness/running_test.hpp"
#include "testkit/os/env.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/shell_line.hpp"
#include "tests/auto_pick/replay_block.hpp"

namespace auto_pick {

namespace {

const testkit::os_string& qor_home() {
    static const testkit::os_string name = testkit::to_os_string("QOR_HOME");
    return name;
}

}  // namespace

std::unique_lock<std::mutex> env_lock() {
    static std::mutex lock;
    // The wait for another scenario is not this one's time: a note on a slow test must name the
    // scenario that is slow, not the ones queued behind it. The clock starts again once the lock
    // is held and the large failure of the scenario before, if any, has left memory.
    const testkit::clock_paused waiting;
    std::unique_lock held(lock);
    testkit::await_spilled_failures();
    return held;
}

testkit::temp_dir temp_home() {
    // Where a failing test's home outlives the run, when the run says so (under Bazel).
    const testkit::replay_site site = testkit::replay_site::current();
    testkit::temp_dir home = site.homes_parent()
                                 ? testkit::temp_dir::create_in(*site.homes_parent())
                                 : testkit::temp_dir::create();
    note_home(home.path());
    return home;
}

HomeVarGuard::HomeVarGuard(const std::filesystem::path& home)
    : previous_(testkit::env::get(qor_home())), exceptions_at_start_(std::uncaught_exceptions()) {
    testkit::env::set(qor_home(), home.native());
}

HomeVarGuard::~HomeVarGuard() noexcept(false) {
    try {
        if (previous_) {
            testkit::env::set(qor_home(), *previous_);
        } else {
            testkit::env::remove(qor_home());
        }
    } catch (const std::exception& e) {
        if (std::uncaught_exceptions() > exceptions_at_start_) {
            // Throwing now would end the process; the failure in flight says more anyway.
            std::fprintf(stderr, "warning: %s\n", e.what());
            return;
        }
        throw;
    }
}

}  // namespace auto_pick
