#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "testkit/os/env.hpp"
#include "testkit/os/os_string.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/scoped_setting.hpp"

// The test process's own environment and settings, changed for one scope.
namespace support {

// Sets or removes a variable of the test process for one scope, then puts back what was there.
class scoped_env {
  public:
    scoped_env(std::string_view name, std::optional<testkit::os_string> value)
        : name_(testkit::to_os_string(name)), previous_(testkit::env::get(name_)) {
        apply(value);
    }
    scoped_env(std::string_view name, const char* utf8)
        : scoped_env(name, std::optional<testkit::os_string>(testkit::to_os_string(utf8))) {}
    scoped_env(std::string_view name, const std::string& utf8)
        : scoped_env(name, std::optional<testkit::os_string>(testkit::to_os_string(utf8))) {}
    ~scoped_env() { apply(previous_); }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

  private:
    void apply(const std::optional<testkit::os_string>& value) {
        if (value) {
            testkit::env::set(name_, *value);
        } else {
            testkit::env::remove(name_);
        }
    }

    testkit::os_string name_;
    std::optional<testkit::os_string> previous_;
};

// How long a child's output may stay open after it ended (testkit::held_output_limit), for one
// scope: tests of output held open need not wait the default 5 s.
class scoped_held_output_limit : testkit::scoped_setting<std::chrono::milliseconds> {
  public:
    explicit scoped_held_output_limit(std::chrono::milliseconds limit)
        : scoped_setting(testkit::held_output_limit, testkit::held_output_limit, limit) {}
};

// Whether children start in control groups of their own (testkit::use_control_groups), for one
// scope: a test of what the sweep of orphans does alone, or of a run whose leftovers must escape
// it.
class scoped_control_groups : testkit::scoped_setting<bool> {
  public:
    explicit scoped_control_groups(bool use)
        : scoped_setting(testkit::use_control_groups, testkit::use_control_groups, use) {}
};

// UTF-8 text in the system's own form.
inline testkit::os_string os(std::string_view utf8) {
    return testkit::to_os_string(utf8);
}

// A value that the system holds but that is not valid Unicode: bytes that are not UTF-8 on
// POSIX, an unpaired surrogate on Windows.
#ifdef _WIN32
inline testkit::os_string not_unicode() {
    return L"C:\\qor\xD800";
}
#else
inline testkit::os_string not_unicode() {
    return "/qor\xFF\xFE";
}
#endif

}  // namespace support
