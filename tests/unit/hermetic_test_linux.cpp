// Hermetic hooks: with --hermetic (or TESTKIT_HERMETIC) every hook runs where it can write only to
// its home and its own TMPDIR, reaches no network, and still sees the test process as its live
// parent, as the same user. Where the system refuses the namespaces, the run stops before any hook.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/os/confinement_linux.hpp"
#include "testkit/os/handle.hpp"
#include "testkit/os/isolation.hpp"
#include "testkit/os/isolation_linux.hpp"
#include "testkit/os/temp_dir.hpp"
#include "tests/support/files.hpp"
#include "tests/support/harness_runs.hpp"
#include "tests/support/hook_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using support::script;

// A TCP listener on 127.0.0.1, on a port the system picked, for as long as it lives.
struct loopback_listener {
    loopback_listener() : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(socket.get(), 8) != 0 ||
            ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port = ntohs(address.sin_port);
    }
    testkit::unique_handle socket;
    int port = 0;
};

// Each row runs the built harness from a shell that first notes its process id (the `exec`
// keeps it), with --show-output, so that what the hook printed is in the report. The rows
// without --hermetic show that the same hook writes and connects where nothing stops it.
TEST(Hermetic, AHookWritesOnlyItsHomeAndTmpdirReachesNoNetworkAndSeesItsParent) {
    if (const std::optional<std::string> refused = testkit::isolation_refused()) {
        GTEST_SKIP() << "this system does not let the run isolate hooks: " << *refused;
    }
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const fs::path outside = tmp.path() / "outside";
    fs::create_directory(outside);
    const fs::path pid_file = tmp.path() / "harness-pid";
    const loopback_listener listener;
    const std::string port = std::to_string(listener.port);
    const std::string ids = std::to_string(::geteuid()) + ':' + std::to_string(::getegid());

    struct hermetic_case {
        const char* label;
        bool hermetic;
        std::string hook;  // Empty: a conforming hook, all four tests.
        // In the report; "$PID" stands for the harness's id. A line that ends in "/h" or "/t" is
        // one of a file written in the home or in TMPDIR.
        std::vector<std::string> expected;
        std::vector<std::string> unexpected;
        // Set for the run, and so for the hook.
        std::vector<std::pair<std::string, std::string>> environment{};
    };
    // Where a coverage build of tolv writes its profiles, when the user asks for them there:
    // kept writable, and made if missing.
    const fs::path gcov = tmp.path() / "gcov";
    const fs::path llvm = tmp.path() / "llvm";
    const std::string write_profiles =
        script()
            .raw("try-write=" + script::escape((gcov / "g").string()))
            .raw("try-write=" + script::escape((llvm / "l").string()))
            .out(support::ENVELOPE)
            .text();
    const std::string write_outside = "try-write=" + script::escape((outside / "w").string());
    const std::string writes = script()
                                   .raw(write_outside)
                                   .raw("try-write-home=h")
                                   .raw("try-write-tmp=t")
                                   .out(support::ENVELOPE)
                                   .text();
    // What a hook does with sockets and keys that stays open to it: the families of its own
    // network namespace, a socket pair, and keyrings of its own.
    script own_things;
    std::vector<std::string> made;
    for (const auto& [family, type] :
         {std::pair{AF_INET, SOCK_STREAM}, std::pair{AF_INET6, SOCK_DGRAM},
          std::pair{AF_NETLINK, SOCK_RAW}}) {
        const std::string kind = std::to_string(family) + ':' + std::to_string(type);
        own_things.raw("try-socket=" + kind);
        made.push_back("made a socket " + kind + "\n");
    }
    const std::string pair = std::to_string(AF_UNIX) + ':' + std::to_string(SOCK_STREAM);
    own_things.raw("try-socketpair=" + pair)
        .raw("try-add-key=@s")
        .raw("try-read-keyring=@s")
        .raw("try-add-key=@u")
        .raw("try-clear-keyring=@u")
        .out(support::ENVELOPE);
    made.insert(made.end(),
                {"made a socket pair " + pair + "\n", "added a key to @s\nread keyring @s\n",
                 "added a key to @u\ncleared keyring @u\n"});
    const hermetic_case cases[] = {
        {"the four tests against a conforming hook", true, "", {"test result: ok. 4 passed;"}, {}},
        {"writes",
         true,
         writes,
         {"cannot write " + (outside / "w").string() + ": Read-only file system\n", "/h\n", "/t\n"},
         {"wrote " + (outside / "w").string(), "TMPDIR is not set"}},
        {"writes, not hermetic",
         false,
         script().raw(write_outside).out(support::ENVELOPE).text(),
         {"wrote " + (outside / "w").string() + "\n"},
         {}},
        {"a listener on 127.0.0.1",
         true,
         script().raw("try-connect=" + port).out(support::ENVELOPE).text(),
         {"cannot connect: Network is unreachable\n"},
         {"connected\n"}},
        {"a listener on 127.0.0.1, not hermetic",
         false,
         script().raw("try-connect=" + port).out(support::ENVELOPE).text(),
         {"connected\n"},
         {}},
        {"the parent",
         true,
         script().raw("print-parent").out(support::ENVELOPE).text(),
         {"parent=$PID alive\nids=" + ids + "\n"},
         {}},
        {"sockets and keys of its own", true, own_things.text(), made, {"cannot"}},
        {"coverage profiles where GCOV_PREFIX and LLVM_PROFILE_FILE ask for them",
         true,
         write_profiles,
         {"wrote " + (gcov / "g").string() + "\n", "wrote " + (llvm / "l").string() + "\n"},
         {},
         {{"GCOV_PREFIX", gcov.string()},
          {"LLVM_PROFILE_FILE", (llvm / "tolv-%p.profraw").string()}}},
    };
    for (const hermetic_case& c : cases) {
        fs::remove(outside / "w");
        testkit::command cmd = testkit::command::found_in_path("sh");
        cmd.arg("-c")
            .arg(R"(echo $$ >"$1"; shift; exec "$0" "$@")")
            .arg_native(support::integration_path().native())
            .arg_native(pid_file.native())
            .arg("--show-output");
        if (c.hermetic) {
            cmd.arg("--hermetic");
        }
        support::without_protocol_variables(cmd);
        cmd.set_env_native("TARGET_FILE_tolv", support::fixture_path().native());
        for (const auto& [name, value] : c.environment) {
            cmd.set_env(name, value);
        }
        if (c.hook.empty()) {
            cmd.set_env("HOOK_FIXTURE", support::conforming().text());
        } else {
            cmd.arg("--exact").arg("emits_auto_pick_on_clean_startup");
            cmd.set_env("HOOK_FIXTURE", c.hook);
        }
        const testkit::captured_output output = cmd.run();
        const std::string harness = support::read_file(pid_file);

        EXPECT_EQ(output.status.code(), 0U) << c.label << "\n" << output.out << output.err;
        // A hermetic run says so first, before the line that names the tolv under test (a
        // sanitizer's own warnings may come before both).
        const std::size_t said = output.err.view().find(
            "hermetic: each hook runs in a user, a mount and a network namespace of its own");
        EXPECT_EQ(said != std::string_view::npos, c.hermetic) << c.label << "\n" << output.err;
        if (said != std::string_view::npos) {
            EXPECT_LT(said, output.err.view().find("tolv under test: ")) << output.err;
        }
        for (std::string expected : c.expected) {
            if (const std::size_t at = expected.find("$PID"); at != std::string::npos) {
                expected.replace(at, 4, harness.substr(0, harness.find('\n')));
            }
            EXPECT_NE(output.out.view().find(expected), std::string_view::npos)
                << c.label << ": no " << expected << "\n"
                << output.out;
        }
        for (const std::string& unexpected : c.unexpected) {
            EXPECT_EQ(output.out.view().find(unexpected), std::string_view::npos)
                << c.label << ": " << unexpected << "\n"
                << output.out;
        }
        if (c.hermetic && c.hook == writes) {
            EXPECT_FALSE(fs::exists(outside / "w")) << c.label;
        }
    }
}

// A user namespace whose limit of nested user namespaces is 0 refuses the next one, as a
// system with user namespaces disabled would: the run says which option asked for the
// namespaces, which one was refused and why, exits 101, and starts no hook.
TEST(Hermetic, ARefusedNamespaceStopsTheRunBeforeAnyHook) {
    if (testkit::isolation_refused()) {
        GTEST_SKIP() << "this system does not let the run make user namespaces at all";
    }
    struct refusal_case {
        const char* label;
        const char* option;    // On the command line, or empty.
        const char* variable;  // TESTKIT_HERMETIC's value, or null.
        const char* said;
    };
    const refusal_case cases[] = {
        {"the option", "--hermetic", nullptr, "error: --hermetic: cannot make a user namespace: "},
        {"the variable", "", "1",
         "error: --hermetic (TESTKIT_HERMETIC): cannot make a user namespace: "},
    };
    for (const refusal_case& c : cases) {
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        const fs::path pid_file = tmp.path() / "hook-pid";
        testkit::command cmd = testkit::command::found_in_path("unshare");
        cmd.arg("--user").arg("--map-root-user").arg("sh").arg("-c");
        cmd.arg(R"(echo 0 >/proc/sys/user/max_user_namespaces && exec "$0" $1)")
            .arg_native(support::integration_path().native())
            .arg(c.option);
        support::without_protocol_variables(cmd);
        if (c.variable != nullptr) {
            cmd.set_env("TESTKIT_HERMETIC", c.variable);
        }
        cmd.set_env_native("TARGET_FILE_tolv", support::fixture_path().native());
        cmd.set_env("HOOK_FIXTURE",
                    script().raw("pid-file=" + script::escape(pid_file.string())).text());
        const testkit::captured_output output = cmd.run();

        EXPECT_EQ(output.status.code(), 101U) << c.label << "\n" << output.err;
        EXPECT_NE(output.err.view().find(c.said), std::string_view::npos) << c.label << "\n"
                                                                          << output.err;
        EXPECT_NE(output.err.view().find("No space left on device"), std::string_view::npos)
            << c.label << "\n"
            << output.err;
        EXPECT_NE(output.err.view().find("; the likely cause: the limit of user namespaces (sysctl "
                                         "user.max_user_namespaces) is 0 or reached\n"),
                  std::string_view::npos)
            << c.label << "\n"
            << output.err;
        EXPECT_EQ(output.out.view().find("running"), std::string_view::npos) << c.label << "\n"
                                                                             << output.out;
        EXPECT_FALSE(fs::exists(pid_file)) << c.label << ": a hook ran";
    }
}

// A listener on a socket file at `path`, for as long as it lives.
struct unix_listener {
    explicit unix_listener(const fs::path& path)
        : path(path), socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (!socket ||
            ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket.get(), 8) != 0) {
            throw std::runtime_error("cannot listen on " + path.string());
        }
    }
    ~unix_listener() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    unix_listener(const unix_listener&) = delete;
    unix_listener& operator=(const unix_listener&) = delete;
    fs::path path;
    testkit::unique_handle socket;
};

// The caller's session keyring as the test process keeps it for a run: joined anew, so that a
// door left open clears or fills a keyring of this test's own, never the one of whoever started
// the test, and holding one key of the caller's, "tolv-caller".
struct caller_keyring {
    // False, with errno set, where the kernel gives this process no keyring of its own.
    static bool renew() {
        return ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0 &&
               ::syscall(SYS_add_key, "user", "tolv-caller", "the caller's", 12,
                         KEY_SPEC_SESSION_KEYRING) >= 0;
    }
    // What the caller finds there after a run: its own key or not, the hook's ("tolv-hook", as
    // the fixture's try-add-key describes it) or not.
    static std::string contents() {
        const auto holds = [](const char* description) {
            return ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user",
                             description, 0) >= 0;
        };
        return std::string("tolv-caller ") + (holds("tolv-caller") ? "kept" : "gone") +
               ", tolv-hook " + (holds("tolv-hook") ? "added" : "absent");
    }
};

// One side door: what the hook tries, and what it says without --hermetic (open) and with it
// (closed).
struct door_case {
    std::string action;
    std::string open;
    std::string closed;
    // Never without --hermetic: it would change the machine itself.
    bool only_hermetic = false;
    // The kernel itself may refuse it, as a plain run then shows: the door is then skipped.
    bool only_where_open = false;
    // What a plain run may say instead where the kernel lacks what the door opens but still
    // takes the call in through its system call entry, where a filter sees it first: the hermetic
    // run is then tried all the same.
    std::string or_refused{};
    // For a door into the caller's session keyring, whose name in the hook (KEY_SPEC_SESSION_
    // KEYRING) reaches a keyring either way, so that what the hook says cannot tell whose: what
    // the caller finds there after the run (`caller_keyring::contents`), without and with it.
    std::string open_keyring{};
    std::string closed_keyring{};
};

// What a door needs while its hook runs: a scratch directory, and whatever listens or reads.
struct door_fixture {
    testkit::temp_dir tmp = testkit::temp_dir::create();
    std::optional<testkit::temp_dir> short_tmp;
    std::optional<unix_listener> listener;
    testkit::unique_handle fifo_reader;
};

// A door's case where this system can try it, or why it cannot.
struct door_plan {
    std::optional<door_case> door;
    std::string cannot{};
};

struct side_door {
    const char* name;
    door_plan (*plan)(door_fixture&);
};

const testkit::detail::confinement& layers() {
    static const testkit::detail::confinement made = testkit::detail::make_confinement();
    return made;
}

door_plan socket_file_door(door_fixture& f, const fs::path& path) {
    if (layers().filter.empty()) {
        return {std::nullopt, "no seccomp filter on this architecture, which is what closes it"};
    }
    f.listener.emplace(path);
    const std::string name = path.string();
    return {door_case{"try-connect-unix=" + script::escape(name), "connected to " + name + "\n",
                      "cannot connect to " + name + ": Permission denied\n"}};
}

door_plan caller_keyring_door(std::string action, std::string says, std::string open_keyring) {
    if (!caller_keyring::renew()) {
        return {std::nullopt, "this process cannot join a session keyring of its own: " +
                                  std::string(std::strerror(errno))};
    }
    door_case door{action, says, says};
    door.open_keyring = std::move(open_keyring);
    door.closed_keyring = "tolv-caller kept, tolv-hook absent";
    return {door};
}

#if defined(__x86_64__)
// A kernel built without an ABI answers its calls with ENOSYS once they have entered (x32 without
// CONFIG_X86_X32_ABI), after the filter has seen them; one without the entry itself (int 0x80
// without IA32 emulation, or under a hypervisor that does not pass it on) faults, and no filter
// ever sees the call.
door_plan foreign_call_door(const std::string& abi, const std::string& article) {
    door_case door{"try-foreign-call=" + abi, "made " + article + " system call\n",
                   "cannot make " + article + " system call: Bad system call\n", false, true};
    door.or_refused = "cannot make " + article + " system call: Function not implemented\n";
    return {door};
}
#endif

// The side doors that the namespaces leave open, each tried by a hook without --hermetic and
// with it: a descriptor that the caller left open for the run (fd 7); a FIFO outside the home
// that another process reads; a process of the same user outside the hook's own (this one, sent
// SIGCONT); a listener's socket file under /tmp and under /run (connecting writes nothing); as
// root, a remount of the hook's read-only view; the caller's session keyring, cleared or added to
// through KEY_SPEC_SESSION_KEYRING; the caller's user keyring, read by its serial number, which
// /proc/keys shows; a vsock socket, which reaches the hypervisor past any network namespace; and
// a system call under the i386 or x32 convention, which a filter that reads x86-64's numbers
// would misread. Each is open without --hermetic, and closed with it; a door that this system
// cannot open or close (no Landlock, a kernel without the ABI) is skipped, saying why.
const side_door side_doors[] = {
    {"ADescriptorTheCallerLeftOpen",
     [](door_fixture&) -> door_plan {
         return {door_case{"try-write-fd=7", "wrote fd 7\n",
                           "cannot write fd 7: Bad file descriptor\n"}};
     }},
    {"AFifoOutsideTheHome",
     [](door_fixture& f) -> door_plan {
         if (layers().landlock_abi < 1) {
             return {std::nullopt, "this kernel has no Landlock, which is what closes it"};
         }
         const fs::path fifo = f.tmp.path() / "fifo";
         if (::mkfifo(fifo.c_str(), 0600) != 0) {
             throw std::runtime_error("cannot make a FIFO: " + std::string(std::strerror(errno)));
         }
         f.fifo_reader.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         if (!f.fifo_reader) {
             throw std::runtime_error("cannot read the FIFO: " + std::string(std::strerror(errno)));
         }
         return {door_case{"try-write-fifo=" + script::escape(fifo.string()),
                           "wrote " + fifo.string() + "\n",
                           "cannot write " + fifo.string() + ": Permission denied\n"}};
     }},
    {"AProcessOutsideTheHooksOwn",
     [](door_fixture&) -> door_plan {
         if (layers().landlock_abi < 6) {
             return {std::nullopt, "this kernel's Landlock is older than ABI 6, which closes it"};
         }
         const std::string self = std::to_string(::getpid());
         return {door_case{"try-signal=" + self, "signalled " + self + "\n",
                           "cannot signal " + self + ": Operation not permitted\n"}};
     }},
    // Directly below /tmp, where a test runner's own temporary directory (as Bazel's, deep in its
    // output base) might make a path longer than a socket's address holds.
    {"ASocketFileUnderTmp",
     [](door_fixture& f) -> door_plan {
         f.short_tmp.emplace(testkit::temp_dir::create_in("/tmp"));
         return socket_file_door(f, f.short_tmp->path() / "listener.sock");
     }},
    // /run is the system's, writable by root only.
    {"ASocketFileUnderRun",
     [](door_fixture& f) -> door_plan {
         if (::access("/run", W_OK) != 0) {
             return {std::nullopt, "this user cannot make a socket file under /run"};
         }
         return socket_file_door(f,
                                 "/run/testkit-listener-" + std::to_string(::getpid()) + ".sock");
     }},
    {"ARemountOfTheReadOnlyViewAsRoot",
     [](door_fixture&) -> door_plan {
         if (::geteuid() != 0) {
             return {std::nullopt, "only root could remount"};
         }
         return {
             door_case{"try-remount=/", "", "cannot remount /: Operation not permitted\n", true}};
     }},
    {"TheCallersSessionKeyringCleared",
     [](door_fixture&) {
         return caller_keyring_door("try-clear-keyring=@s", "cleared keyring @s\n",
                                    "tolv-caller gone, tolv-hook absent");
     }},
    {"TheCallersSessionKeyringAddedTo",
     [](door_fixture&) {
         return caller_keyring_door("try-add-key=@s", "added a key to @s\n",
                                    "tolv-caller kept, tolv-hook added");
     }},
    {"TheCallersUserKeyringReadByItsSerialNumber",
     [](door_fixture&) -> door_plan {
         const long serial = ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 1);
         if (serial < 0) {
             return {std::nullopt,
                     "this process has no user keyring: " + std::string(std::strerror(errno))};
         }
         const std::string ring = std::to_string(serial);
         return {door_case{"try-read-keyring=" + ring, "read keyring " + ring + "\n",
                           "cannot read keyring " + ring + ": Permission denied\n"}};
     }},
    {"AVsockSocket",
     [](door_fixture&) -> door_plan {
         const std::string kind = std::to_string(AF_VSOCK) + ':' + std::to_string(SOCK_STREAM);
         return {door_case{
             "try-socket=" + kind, "made a socket " + kind + "\n",
             "cannot make a socket " + kind + ": Address family not supported by protocol\n", false,
             true}};
     }},
#if defined(__x86_64__)
    {"AnI386SystemCall", [](door_fixture&) { return foreign_call_door("i386", "an i386"); }},
    {"AnX32SystemCall", [](door_fixture&) { return foreign_call_door("x32", "an x32"); }},
#endif
};

// A door by its name, where GoogleTest reports a failure.
void PrintTo(const side_door& door, std::ostream* out) {
    *out << door.name;
}

class SideDoor : public testing::TestWithParam<side_door> {};

TEST_P(SideDoor, IsOpenWithoutHermeticAndClosedWithIt) {
    if (const std::optional<std::string> refused = testkit::isolation_refused()) {
        GTEST_SKIP() << "this system does not let the run isolate hooks: " << *refused;
    }
    door_fixture fixture;
    const door_plan plan = GetParam().plan(fixture);
    if (!plan.door) {
        GTEST_SKIP() << plan.cannot;
    }
    const door_case& c = *plan.door;
    // Where the hook's descriptor 7 leads: nothing but the plain run of the descriptor's door
    // may write there.
    const fs::path leaked = fixture.tmp.path() / "leaked";
    for (const bool hermetic : {false, true}) {
        if (c.only_hermetic && !hermetic) {
            continue;
        }
        if (!c.open_keyring.empty()) {
            ASSERT_TRUE(caller_keyring::renew()) << std::strerror(errno);
        }
        fs::remove(leaked);
        testkit::command cmd = testkit::command::found_in_path("sh");
        cmd.arg("-c")
            .arg(R"(exec 7>>"$1"; shift; exec "$0" "$@")")
            .arg_native(support::integration_path().native())
            .arg_native(leaked.native())
            .arg("--show-output")
            .arg("--exact")
            .arg("emits_auto_pick_on_clean_startup");
        if (hermetic) {
            cmd.arg("--hermetic");
        }
        support::without_protocol_variables(cmd);
        cmd.set_env_native("TARGET_FILE_tolv", support::fixture_path().native());
        cmd.set_env("HOOK_FIXTURE", script().raw(c.action).out(support::ENVELOPE).text());
        const testkit::captured_output output = cmd.run();

        const auto says = [&](const std::string& text) {
            return output.out.view().find("stdout:\n" + text) != std::string_view::npos;
        };
        const std::string& expected = hermetic ? c.closed : c.open;
        const bool as_expected =
            says(expected) || (!hermetic && !c.or_refused.empty() && says(c.or_refused));
        if (!hermetic && c.only_where_open && !as_expected) {
            // The hook's first line, which says why.
            std::string_view hook = output.out.view();
            hook.remove_prefix(std::min(hook.find("stdout:\n"), hook.size()));
            hook.remove_prefix(std::min(std::string_view("stdout:\n").size(), hook.size()));
            hook = hook.substr(0, hook.find('\n'));
            GTEST_SKIP() << "this system refuses it without --hermetic too: " << hook;
        }
        EXPECT_EQ(output.status.code(), 0U) << output.out << output.err;
        EXPECT_TRUE(as_expected) << (hermetic ? "hermetic" : "plain") << ": no " << expected << "\n"
                                 << output.out;
        if (!c.open_keyring.empty()) {
            EXPECT_EQ(caller_keyring::contents(), hermetic ? c.closed_keyring : c.open_keyring)
                << (hermetic ? "hermetic" : "plain");
        }
        if (hermetic) {
            EXPECT_FALSE(fs::exists(leaked) && fs::file_size(leaked) > 0)
                << "the hook wrote through the descriptor the caller left open";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Hermetic, SideDoor, testing::ValuesIn(side_doors),
                         [](const testing::TestParamInfo<side_door>& info) {
                             return std::string(info.param.name);
                         });

// What the seccomp filter `filter` decides for `call`, found by running its classic BPF as the
// kernel does, for the instructions it is made of: loads of seccomp_data's words, forward jumps
// and returns. Any other instruction, or a load past the data, fails the test.
std::uint32_t decision(const std::vector<sock_filter>& filter, const seccomp_data& call) {
    std::uint32_t accumulator = 0;
    for (std::size_t at = 0; at < filter.size(); ++at) {
        const sock_filter& instruction = filter[at];
        switch (instruction.code) {
            case BPF_LD | BPF_W | BPF_ABS:
                if (instruction.k > sizeof call - sizeof accumulator) {
                    ADD_FAILURE() << "a load past seccomp_data at " << at;
                    return ~0U;
                }
                std::memcpy(&accumulator, reinterpret_cast<const char*>(&call) + instruction.k,
                            sizeof accumulator);
                break;
            case BPF_JMP | BPF_JA | BPF_K:
                at += instruction.k;
                break;
            case BPF_JMP | BPF_JEQ | BPF_K:
                at += accumulator == instruction.k ? instruction.jt : instruction.jf;
                break;
            case BPF_JMP | BPF_JGE | BPF_K:
                at += accumulator >= instruction.k ? instruction.jt : instruction.jf;
                break;
            case BPF_RET | BPF_K:
                return instruction.k;
            default:
                ADD_FAILURE() << "instruction " << instruction.code << " at " << at
                              << " is not one this reading knows";
                return ~0U;
        }
    }
    ADD_FAILURE() << "the filter ends without a return";
    return ~0U;
}

// A seccomp action as a failure names it.
std::string action_name(std::uint32_t action) {
    switch (action & SECCOMP_RET_ACTION_FULL) {
        case SECCOMP_RET_ALLOW:
            return "allow";
        case SECCOMP_RET_KILL_PROCESS:
            return "end the process";
        case SECCOMP_RET_ERRNO:
            return "fail with " +
                   std::string(std::strerror(static_cast<int>(action & SECCOMP_RET_DATA)));
        default:
            return "action " + std::to_string(action);
    }
}

// The filter's decisions, call by call, read from the program that the run installs: the
// architecture and ABI (which no kernel that lacks them can show, and this machine's may not),
// the socket families, and every way a keyctl operation could name a key of the caller's.
TEST(Hermetic, TheSeccompFilterDecidesByArchitectureFamilyAndKeyring) {
    const std::vector<sock_filter> filter = testkit::detail::make_confinement().filter;
    if (filter.empty()) {
        GTEST_SKIP() << "no seccomp filter on this architecture";
    }
#if defined(__x86_64__)
    constexpr std::uint32_t native = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t native = AUDIT_ARCH_AARCH64;
#endif
    constexpr std::uint32_t allowed = SECCOMP_RET_ALLOW;
    constexpr std::uint32_t killed = SECCOMP_RET_KILL_PROCESS;
    const auto fails = [](int error) {
        return SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error);
    };
    // A serial number as keyctl(2) would take it from /proc/keys, and the special keyrings.
    constexpr std::uint64_t serial = 0x2af5aa98;
    const auto special = [](int ring) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(ring));
    };
    const std::uint64_t session = special(KEY_SPEC_SESSION_KEYRING);
    const std::uint64_t user = special(KEY_SPEC_USER_KEYRING);
    const std::uint64_t user_session = special(KEY_SPEC_USER_SESSION_KEYRING);
    const std::uint64_t callout = 0x7ffc12345678;

    struct filter_case {
        const char* label;
        std::uint32_t arch;
        long nr;
        std::array<std::uint64_t, 6> args;
        std::uint32_t expected;
    };
    const filter_case cases[] = {
        {"a call the filter does not name", native, SYS_getpid, {}, allowed},
#if defined(__x86_64__)
        // i386's numbers: getpid 20, socketcall 102 (arch/x86/entry/syscalls/syscall_32.tbl).
        {"i386's getpid (int 0x80)", AUDIT_ARCH_I386, 20, {}, killed},
        {"i386's socketcall", AUDIT_ARCH_I386, 102, {}, killed},
        {"x32's getpid", native, SYS_getpid | 0x40000000L, {}, killed},
        {"x32's socket", native, SYS_socket | 0x40000000L, {AF_VSOCK}, killed},
#elif defined(__aarch64__)
        // AArch32's getpid is 20 (arch/arm/tools/syscall.tbl).
        {"AArch32's getpid", AUDIT_ARCH_ARM, 20, {}, killed},
#endif
        {"no call at all (-1), which the kernel answers", native, -1, {}, allowed},
        {"socket AF_INET", native, SYS_socket, {AF_INET, SOCK_STREAM}, allowed},
        {"socket AF_INET6", native, SYS_socket, {AF_INET6, SOCK_DGRAM}, allowed},
        {"socket AF_NETLINK", native, SYS_socket, {AF_NETLINK, SOCK_RAW}, allowed},
        {"socket AF_UNIX", native, SYS_socket, {AF_UNIX, SOCK_STREAM}, fails(EACCES)},
        {"socket AF_VSOCK", native, SYS_socket, {AF_VSOCK, SOCK_STREAM}, fails(EAFNOSUPPORT)},
        {"socket AF_PACKET", native, SYS_socket, {AF_PACKET, SOCK_RAW}, fails(EAFNOSUPPORT)},
        {"socket AF_ALG", native, SYS_socket, {AF_ALG, SOCK_SEQPACKET}, fails(EAFNOSUPPORT)},
        {"socketpair AF_UNIX", native, SYS_socketpair, {AF_UNIX, SOCK_STREAM}, allowed},
        {"socketpair AF_INET", native, SYS_socketpair, {AF_INET, SOCK_STREAM}, fails(EAFNOSUPPORT)},
        {"io_uring_setup", native, SYS_io_uring_setup, {8}, fails(ENOSYS)},
        {"keyctl clear @s", native, SYS_keyctl, {KEYCTL_CLEAR, session}, allowed},
        {"keyctl clear @u", native, SYS_keyctl, {KEYCTL_CLEAR, user}, allowed},
        {"keyctl read @us", native, SYS_keyctl, {KEYCTL_READ, user_session}, allowed},
        {"keyctl clear by serial", native, SYS_keyctl, {KEYCTL_CLEAR, serial}, fails(EACCES)},
        {"keyctl read by serial", native, SYS_keyctl, {KEYCTL_READ, serial}, fails(EACCES)},
        {"keyctl describe by serial", native, SYS_keyctl, {KEYCTL_DESCRIBE, serial}, fails(EACCES)},
        {"keyctl read the request-key authority",
         native,
         SYS_keyctl,
         {KEYCTL_READ, special(KEY_SPEC_REQKEY_AUTH_KEY)},
         fails(EACCES)},
        {"keyctl link @u into @s", native, SYS_keyctl, {KEYCTL_LINK, user, session}, allowed},
        {"keyctl link a serial into @s",
         native,
         SYS_keyctl,
         {KEYCTL_LINK, serial, session},
         fails(EACCES)},
        {"keyctl link @s into a serial",
         native,
         SYS_keyctl,
         {KEYCTL_LINK, session, serial},
         fails(EACCES)},
        {"keyctl search @s", native, SYS_keyctl, {KEYCTL_SEARCH, session, 1, 2, 0}, allowed},
        {"keyctl search @s into a serial",
         native,
         SYS_keyctl,
         {KEYCTL_SEARCH, session, 1, 2, serial},
         fails(EACCES)},
        {"keyctl search a serial",
         native,
         SYS_keyctl,
         {KEYCTL_SEARCH, serial, 1, 2, 0},
         fails(EACCES)},
        {"keyctl join a new session keyring",
         native,
         SYS_keyctl,
         {KEYCTL_JOIN_SESSION_KEYRING, 0},
         allowed},
        {"keyctl hand the parent a session keyring",
         native,
         SYS_keyctl,
         {KEYCTL_SESSION_TO_PARENT},
         fails(EACCES)},
        {"keyctl the persistent keyring",
         native,
         SYS_keyctl,
         {KEYCTL_GET_PERSISTENT, special(-1), session},
         fails(EACCES)},
        {"keyctl Diffie-Hellman on keys by serial",
         native,
         SYS_keyctl,
         {KEYCTL_DH_COMPUTE, 1},
         fails(EACCES)},
        {"add_key into @s", native, SYS_add_key, {1, 2, 3, 4, session}, allowed},
        {"add_key into a serial", native, SYS_add_key, {1, 2, 3, 4, serial}, fails(EACCES)},
        {"request_key without a callout", native, SYS_request_key, {1, 2, 0, 0}, allowed},
        {"request_key into @s", native, SYS_request_key, {1, 2, 0, session}, allowed},
        {"request_key into a serial", native, SYS_request_key, {1, 2, 0, serial}, fails(EACCES)},
        {"request_key with a callout", native, SYS_request_key, {1, 2, callout, 0}, fails(EACCES)},
        {"request_key with a callout above 4 GiB only",
         native,
         SYS_request_key,
         {1, 2, callout & ~0xffffffffULL, 0},
         fails(EACCES)},
    };
    for (const filter_case& c : cases) {
        seccomp_data call{};
        call.nr = static_cast<int>(c.nr);
        call.arch = c.arch;
        std::copy(c.args.begin(), c.args.end(), std::begin(call.args));
        EXPECT_EQ(action_name(decision(filter, call)), action_name(c.expected)) << c.label;
    }
}

// The layers that the run's first line names, by what the kernel offers.
TEST(Hermetic, TheFirstLineNamesTheLayersInForce) {
#if defined(__x86_64__)
    const std::string arch = "x86-64";
#elif defined(__aarch64__)
    const std::string arch = "AArch64";
#endif
    struct layers_case {
        bool keyrings;
        bool filter;
        int landlock_abi;
        std::string said;
    };
    const layers_case cases[] = {
        {true, true, 7,
         "no descriptor of the run's, no capabilities, a session keyring of its own; seccomp: "
         "sockets of AF_INET, AF_INET6 and AF_NETLINK only (AF_UNIX by socketpair), no key of "
         "the caller's, " +
             arch +
             " system calls only; Landlock ABI 7 (writes, signals and "
             "abstract sockets outside its own processes)"},
        {false, true, 3,
         "no descriptor of the run's, no capabilities; seccomp: sockets of AF_INET, AF_INET6 and "
         "AF_NETLINK only (AF_UNIX by socketpair), " +
             arch +
             " system calls only; Landlock ABI 3 "
             "(writes)"},
        {true, false, 0,
         "no descriptor of the run's, no capabilities, a session keyring of its own; no seccomp "
         "filter on this architecture, so every socket family, the caller's keys by their serial "
         "numbers and other ABIs' system calls stay open; this kernel has no Landlock, so FIFOs "
         "outside its home stay writable"},
    };
    for (const layers_case& c : cases) {
        testkit::detail::confinement layers;
        layers.keyrings = c.keyrings;
        if (c.filter) {
            layers.filter = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
        }
        layers.landlock_abi = c.landlock_abi;
        layers.scoped = c.landlock_abi >= 6 ? 3 : 0;
        EXPECT_EQ(layers.describe(), c.said);
    }
}

// The reports of a hermetic run carry it: the JSON events' suite start, and the JUnit report's
// properties; a plain run's carry nothing of it.
TEST(Hermetic, TheReportsOfAHermeticRunSaySo) {
    if (const std::optional<std::string> refused = testkit::isolation_refused()) {
        GTEST_SKIP() << "this system does not let the run isolate hooks: " << *refused;
    }
    for (const bool hermetic : {true, false}) {
        const testkit::temp_dir tmp = testkit::temp_dir::create();
        const fs::path junit = tmp.path() / "report.xml";
        testkit::command cmd = support::integration_with_hook(support::conforming());
        cmd.arg("--format").arg("json").arg("--junit").arg_native(junit.native());
        if (hermetic) {
            cmd.arg("--hermetic");
        }
        const testkit::captured_output output = cmd.run();
        EXPECT_EQ(output.status.code(), 0U) << output.out << output.err;
        const std::string first(output.out.view().substr(0, output.out.view().find('\n')));
        EXPECT_EQ(first,
                  hermetic ? R"({"type":"suite","event":"started","test_count":4,"hermetic":true})"
                           : R"({"type":"suite","event":"started","test_count":4})");
        EXPECT_EQ(support::read_file(junit).find(R"(<property name="hermetic" value="true"/>)") !=
                      std::string::npos,
                  hermetic);
    }
}

// What the line that refuses --hermetic names as the likely cause of an error, by the error and
// the namespace refused.
TEST(Hermetic, ARefusalNamesItsLikelyCauseAndTheSetting) {
    struct cause_case {
        int error;
        bool user_namespace;
        std::optional<std::string_view> mentions;
    };
    const cause_case cases[] = {
        {ENOSPC, true, "user.max_user_namespaces"},
        {EPERM, true, "kernel.unprivileged_userns_clone"},
        {EPERM, false, "a seccomp filter or a security module"},
        {EACCES, false, "a seccomp filter or a security module"},
        {ENOSYS, false, "this kernel lacks the call"},
        {EINVAL, true, std::nullopt},
        {ENOSPC, false, std::nullopt},
    };
    for (const cause_case& c : cases) {
        const std::optional<std::string> cause =
            testkit::detail::refusal_cause(c.error, c.user_namespace);
        ASSERT_EQ(cause.has_value(), c.mentions.has_value()) << c.error << " " << c.user_namespace;
        if (cause) {
            EXPECT_TRUE(cause->starts_with("the likely cause: ")) << *cause;
            EXPECT_NE(cause->find(*c.mentions), std::string::npos) << *cause;
        }
    }
}

// A writable directory that cannot be bound into the child's mount namespace is named in the
// error, as bubblewrap names the mount that failed: a run with many writable directories must say
// which one. Here one that is gone by the time the child starts.
TEST(Hermetic, ADirectoryThatCannotBeBoundIsNamed) {
    if (const std::optional<std::string> refused = testkit::isolation_refused()) {
        GTEST_SKIP() << "this system does not let the run isolate hooks: " << *refused;
    }
    const testkit::temp_dir tmp = testkit::temp_dir::create();
    const std::filesystem::path gone = tmp.path() / "gone";
    testkit::command cmd = testkit::command::found_in_path("true");
    cmd.writable(tmp.path());
    cmd.writable(gone);
    testkit::isolate_children(true);
    std::string error;
    try {
        cmd.run();
    } catch (const testkit::error& e) {
        error = e.what();
    }
    testkit::isolate_children(false);
    EXPECT_NE(error.find("cannot bind the writable directory \"" + gone.string() +
                         "\" in the mount namespace"),
              std::string::npos)
        << error;
}

}  // namespace
