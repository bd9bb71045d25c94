// The faults a hook can throw at the tests: the tests must still report the truth, without
// crashing, hanging on their own account, leaking a home, or losing a byte of output.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/harness/assert.hpp"
#include "testkit/harness/harness.hpp"
#include "testkit/os/env.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/auto_pick/constants.hpp"
#include "tests/auto_pick_integration.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"
#include "tests/support/harness_runs.hpp"
#include "tests/support/hook_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace support;

TEST(Faults, AHugeFailingHookHasEveryByteOfItsStandardErrorInTheMessage) {
    // The script makes the hook write 256 MiB and then exit with 3, the status that the prefix
    // below quotes.
    const fixture_as_tolv tolv(support::script().raw("bulk=256").exit(3));
    try {
        auto_pick::emits_auto_pick_on_clean_startup();
        FAIL() << "passed";
    } catch (const testkit::assertion_failure& failure) {
        const std::string prefix =
            "tolv plugin-session-start exited non-zero: status=exit status: 3 stderr=";
        const std::string_view message = failure.message();
        // 256U << 20 is 268,435,456 bytes. The exact size is checked first, because the search for
        // a byte other than 'x' below would also accept a shortened output.
        ASSERT_EQ(message.size(), prefix.size() + (256U << 20));
        EXPECT_EQ(message.compare(0, prefix.size(), prefix), 0);
        EXPECT_EQ(message.find_first_not_of('x', prefix.size()), std::string_view::npos);
    }
}

TEST(Faults, APlantedLinkOutOfTheHomeIsNeverFollowed) {
    const testkit::temp_dir outside = testkit::temp_dir::create();
    fs::create_directory(outside.path() / "precious");
    std::ofstream(outside.path() / "precious" / "file") << "keep";
    // A trial link tells a system that cannot make links, which skips the test, from a hook that
    // failed to plant one.
    if (!try_symlink(outside.path() / "precious", outside.path() / "probe", true)) {
        GTEST_SKIP() << "symbolic links cannot be made here";
    }
    // Removes the link itself, not the directory it points to.
    fs::remove(outside.path() / "probe");
    // The hook plants the link, then answers, so the test passes only if the link was made.
    const fixture_as_tolv tolv(
        support::script()
            .raw("link=" + support::script::escape((outside.path() / "precious").string()))
            .out(ENVELOPE));
    // The home is made and removed within this call, so the checks after it see what the removal
    // did.
    EXPECT_NO_THROW(auto_pick::emits_auto_pick_on_clean_startup());
    EXPECT_TRUE(fs::exists(outside.path() / "precious" / "file"));
    // Exactly one entry means that nothing was deleted through the link and nothing was added.
    EXPECT_EQ(entries_in(outside.path() / "precious"), 1U);
}

TEST(Faults, TheTestProcessEnvironmentIsAsItWasAfterwards) {
    // Set but empty, set to text that is not Unicode, and not set at all.
    const std::optional<testkit::os_string> qor_home_states[] = {os(""), not_unicode(),
                                                                 std::nullopt};
    // Held outside the loop so that the variables stay set through all three runs.
    std::vector<std::unique_ptr<scoped_env>> inherited;
    for (const std::string_view name : auto_pick::REMOVED_VARIABLES) {
        inherited.push_back(std::make_unique<scoped_env>(name, "set-" + std::string(name)));
    }
    const fixture_as_tolv tolv(support::conforming());
    for (const std::optional<testkit::os_string>& qor_home : qor_home_states) {
        const scoped_env home("QOR_HOME", qor_home);
        const run_output result = run(auto_pick::test_registry(), {});
        EXPECT_EQ(result.status, 0) << result.out;
        // Comparing optionals keeps an unset variable distinct from an empty one.
        EXPECT_EQ(testkit::env::get(os("QOR_HOME")), qor_home);
        for (const std::string_view name : auto_pick::REMOVED_VARIABLES) {
            // Each value contains its own variable's name, so a value restored under the wrong
            // name would show too.
            EXPECT_EQ(testkit::env::get(os(name)), os("set-" + std::string(name)));
        }
    }
}

}  // namespace
