#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "testkit/os/os_string.hpp"
#include "testkit/os/temp_dir.hpp"

// The sandbox every scenario runs in: the process-wide lock, the temporary home, and the guard
// that points QOR_HOME at it.
namespace auto_pick {

// Takes the one process-wide lock, waiting as long as it takes. Held from the first step of a
// scenario to the end of its teardown, so scenarios never overlap, whatever the number of
// harness threads. A holder that failed released it on its way out; there is no poisoning. The
// harness times the scenario from the moment it holds the lock, not from its start.
[[nodiscard]] std::unique_lock<std::mutex> env_lock();

// Creates the temporary home: a new, private, empty directory directly inside the system's
// directory for temporary files, removed with its contents when the returned object goes.
// Throws `testkit::os_error` when it cannot be made.
[[nodiscard]] testkit::temp_dir temp_home();

// Points QOR_HOME of the test process at a home for as long as it lives, then puts back exactly
// what was there before: the earlier value byte for byte (valid Unicode or not, empty or not),
// or no variable at all.
//
// When putting it back fails, the test fails with the system's error, unless the test is failing
// already: then the problem is reported on standard error and the first failure stands.
class HomeVarGuard {
  public:
    explicit HomeVarGuard(const std::filesystem::path& home);
    ~HomeVarGuard() noexcept(false);

    HomeVarGuard(const HomeVarGuard&) = delete;
    HomeVarGuard& operator=(const HomeVarGuard&) = delete;

  private:
    std::optional<testkit::os_string> previous_;
    int exceptions_at_start_;
};

}  // namespace auto_pick
