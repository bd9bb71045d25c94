#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "testkit/os/env.hpp"
#include "testkit/os/os_string.hpp"

// The test process's own environment, changed for one scope.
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
