#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "testkit/os/temp_dir.hpp"
#include "tests/auto_pick/constants.hpp"
#include "tests/auto_pick/live_registry.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/unit/tolv_support.hpp"

// Faults of the tolv executable that need POSIX to stage: a FIFO or a device in the registry, a
// name with a control character, directories without permission, a full or closed standard
// output, and an address-space limit.
namespace {

namespace fs = std::filesystem;
using auto_pick::STARTUP_PAYLOAD;

// Sanitizer run times reserve terabytes of address space, so an address-space limit cannot be
// set under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// A command that runs `tolv ARGS...` through the shell's `script`, where `"$0" "$@"` is tolv and
// its arguments.
testkit::command through_shell(const fs::path& home, std::string_view script,
                               const std::vector<std::string>& args) {
    testkit::command cmd("/bin/sh");
    cmd.arg("-c").arg(script).arg(testkit::built_executable_candidate("tolv").native());
    for (const std::string& arg : args) {
        cmd.arg(arg);
    }
    cmd.set_env_native("QOR_HOME", home.native()).remove_env("TOLV_HANDOFF_CHILD");
    return cmd;
}

// tolv with at most 128 MiB of address space, so that a reader without a limit fails at once
// instead of exhausting the machine (the fixed tool needs a few MiB).
testkit::command with_bounded_memory(const fs::path& home) {
    return through_shell(home,
                         sanitized ? R"(exec "$0" "$@")" : R"(ulimit -v 131072; exec "$0" "$@")",
                         {"plugin-session-start"});
}

std::string system_text(int code) {
    return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Opening a FIFO for reading waits for a writer, and a device never ends: neither may be read.
// The name with a control character is shown escaped, so it cannot break the warning line.
TEST(TolvExecutable, SkipsAFifoADeviceAndEscapesControlCharacters) {
    const unit::registry_fault faults[] = {
        {"link to /dev/zero", "broken",
         [](const fs::path& info_json) {
             std::error_code ec;
             if (!fs::exists("/dev/zero", ec)) {
                 return false;
             }
             fs::create_symlink("/dev/zero", info_json);
             return true;
         },
         "\"broken\"", "info.json is not a regular file"},
        {"control characters in the name",
         "a\x01"
         "b\x1b[2J\nc",
         [](const fs::path& info_json) { return fs::create_directory(info_json); },
         R"("a\x01b\x1b[2J\x0ac")", "info.json is not a regular file"},
        {"quote, backslash, C1 control and invalid UTF-8 in the name", "q\"\\\xC2\x85\xFF",
         [](const fs::path& info_json) { return fs::create_directory(info_json); },
         R"("q\"\\\u0085\xff")", "info.json is not a regular file"},
        // Last, because a reader that opens it without O_NONBLOCK waits here for ever.
        {"FIFO", "broken",
         [](const fs::path& info_json) { return ::mkfifo(info_json.c_str(), 0600) == 0; },
         "\"broken\"", "info.json is not a regular file"},
    };
    std::string skipped;
    for (const unit::registry_fault& fault : faults) {
        if (!unit::run_registry_fault(fault, with_bounded_memory)) {
            skipped += std::string(skipped.empty() ? "" : ", ") + fault.label;
        }
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "cannot be staged on this system: " << skipped;
    }
}

// Gives a directory its owner's permissions back when the test ends, so that the home can be
// removed by a user who is not root.
class permissions_restored {
  public:
    explicit permissions_restored(fs::path dir) : dir_(std::move(dir)) {}
    ~permissions_restored() {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    }
    permissions_restored(const permissions_restored&) = delete;
    permissions_restored& operator=(const permissions_restored&) = delete;

  private:
    fs::path dir_;
};

// Root reads any directory, so as root the tool runs as "nobody" through setpriv: permission
// faults bite only an unprivileged user.
std::optional<fs::path> privilege_dropper() {
    for (const char* candidate : {"/usr/bin/setpriv", "/bin/setpriv"}) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
            return fs::path(candidate);
        }
    }
    return std::nullopt;
}

// Whether a user other than the owner may pass through every directory above `dir` (their
// search permission for others), so that a program run as "nobody" reaches `dir` itself.
bool others_may_enter_ancestors(const fs::path& dir) {
    for (fs::path at = dir.parent_path(); !at.empty(); at = at.parent_path()) {
        std::error_code ec;
        const fs::file_status status = fs::status(at, ec);
        if (ec || (status.permissions() & fs::perms::others_exec) == fs::perms::none) {
            return false;
        }
        if (at == at.root_path()) {
            break;
        }
    }
    return true;
}

TEST(TolvExecutable, WarnsOfARegistryOrEntryDirectoryItCannotRead) {
    struct locked_case {
        const char* label;
        const char* locked;
        std::string listed;
        std::string warning;
    };
    const bool root = ::geteuid() == 0;
    const std::optional<fs::path> setpriv = privilege_dropper();
    if (root && (!setpriv || !support::can_run_as_nobody())) {
        GTEST_SKIP() << "running as root, and setpriv cannot run tolv as an unprivileged user "
                        "here (missing, or a sandbox without that user)";
    }
    const std::string denied = system_text(EACCES);
    const locked_case cases[] = {
        {"registry directory", "tolvery", "live tolv sessions: none",
         "cannot read the registry \"{home}/tolvery\": " + denied},
        {"entry directory", "tolvery/broken", "\\n- good (session s1)",
         "registry entry \"broken\": cannot read the entry directory: " + denied},
    };
    for (const locked_case& c : cases) {
        // In the test's own temporary directory (TEST_TMPDIR under Bazel), never elsewhere, so
        // that the test writes nothing that its runner did not give it. Run as another user, the
        // tool must be able to enter it; a runner's directory below one that only root may enter
        // (Bazel's output base in root's home) rules the case out.
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        if (root && !others_may_enter_ancestors(tmp.path())) {
            GTEST_SKIP() << "running as root, and the temporary directory " << tmp.path()
                         << " lies below a directory that other users cannot enter";
        }
        fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
        const fs::path home = tmp.path() / "home";
        auto_pick::seed_live_tolv(home, "good", "s1");
        auto_pick::seed_live_tolv(home, "broken", "s2");
        fs::path tolv = testkit::built_executable_candidate("tolv");
        if (root) {
            fs::copy_file(tolv, tmp.path() / "tolv");
            tolv = tmp.path() / "tolv";
        }
        const auto run = [&] {
            testkit::command cmd(root ? *setpriv : tolv);
            if (root) {
                cmd.arg("--reuid=65534").arg("--regid=65534").arg("--clear-groups");
                cmd.arg(tolv.native());
            }
            cmd.arg("plugin-session-start");
            cmd.set_env_native("QOR_HOME", home.native()).remove_env("TOLV_HANDOFF_CHILD");
            cmd.stdin_bytes(std::string(STARTUP_PAYLOAD));
            return cmd.run();
        };

        // First with every permission, to show that this user reads the whole registry.
        const testkit::captured_output open = run();
        ASSERT_EQ(open.status.code(), 0U) << c.label << ": " << open.err;
        ASSERT_NE(open.out.view().find("- broken (session s2)"), std::string::npos)
            << c.label << ": the registry is out of this user's reach: " << open.out;

        const permissions_restored restore(home / c.locked);
        fs::permissions(home / c.locked, fs::perms::none);
        const testkit::captured_output output = run();
        std::string warning = c.warning;
        if (const std::size_t at = warning.find("{home}"); at != std::string::npos) {
            warning.replace(at, 6, home.native());
        }
        EXPECT_EQ(output.status.code(), 0U) << c.label << ": " << output.status.to_string();
        EXPECT_NE(output.out.view().find(c.listed), std::string::npos)
            << c.label << ": " << output.out;
        EXPECT_EQ(output.out.view().find("broken"), std::string::npos)
            << c.label << ": " << output.out;
        EXPECT_EQ(output.err, "tolv: warning: " + warning + "\n") << c.label;
    }
}

// A write that fails is reported and fails the run, whatever was written.
TEST(TolvExecutable, FailsWithAMessageWhenStandardOutputCannotBeWritten) {
    struct output_case {
        std::vector<std::string> args;
        const char* redirect;
        int error;
        std::string prefix;
    };
    const output_case cases[] = {
        {{"--help"}, ">/dev/full", ENOSPC, "tolv: "},
        {{"--version"}, ">/dev/full", ENOSPC, "tolv: "},
        {{"plugin-session-start"}, ">/dev/full", ENOSPC, "tolv plugin-session-start: "},
        {{"--help"}, ">&-", EBADF, "tolv: "},
        {{"--version"}, ">&-", EBADF, "tolv: "},
        {{"plugin-session-start"}, ">&-", EBADF, "tolv plugin-session-start: "},
    };
    std::error_code ec;
    if (!fs::exists("/dev/full", ec)) {
        GTEST_SKIP() << "no /dev/full on this system";
    }
    const testkit::temp_dir home = testkit::temp_dir::create();
    auto_pick::seed_live_tolv(home.path(), "good", "s1");
    for (const output_case& c : cases) {
        testkit::command cmd =
            through_shell(home.path(), std::string(R"(exec "$0" "$@" )") + c.redirect, c.args);
        cmd.stdin_bytes(std::string(STARTUP_PAYLOAD));
        const testkit::captured_output output = cmd.run();
        const std::string label = c.args[0] + " " + c.redirect;
        EXPECT_EQ(output.status.code(), 1U) << label << ": " << output.status.to_string();
        EXPECT_EQ(output.err,
                  c.prefix + "cannot write to standard output: " + system_text(c.error) + "\n")
            << label;
    }
}

// Running out of memory is one line and exit code 1, never an abort. The event is read whole
// before it is parsed, so 56 MiB of it cannot fit in 32 MiB of address space.
TEST(TolvExecutable, ReportsRunningOutOfMemoryInOneLine) {
    if (sanitized) {
        GTEST_SKIP() << "an address-space limit cannot be set under a sanitizer";
    }
    const testkit::temp_dir home = testkit::temp_dir::create();
    testkit::command cmd =
        through_shell(home.path(), R"(ulimit -v 32768; exec "$0" "$@")", {"plugin-session-start"});
    cmd.stdin_bytes(std::string(STARTUP_PAYLOAD) + std::string(56 * 1024 * 1024, ' '));
    const testkit::captured_output output = cmd.run();
    EXPECT_EQ(output.status.code(), 1U) << output.status.to_string() << ": " << output.err;
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "tolv: out of memory\n");
}

}  // namespace
