#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/harness/locate.hpp"
#include "testkit/os/env.hpp"
#include "testkit/os/process.hpp"

namespace unit {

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

// Makes `link` a symbolic link to `target`. Gives false where the system or its user cannot make
// links (older Windows without developer mode, Wine), so that a test can say it was skipped.
bool try_symlink(const std::filesystem::path& target, const std::filesystem::path& link,
                 bool directory);

// The hook fixture program that the build produced.
inline std::filesystem::path fixture_path() {
    return testkit::built_executable_candidate("hook_fixture");
}

// A command that runs the fixture with `script` (see tests/hooks/hook_fixture.cpp).
inline testkit::command fixture(std::string_view script) {
    testkit::command cmd(fixture_path());
    cmd.set_env("HOOK_FIXTURE", script);
    return cmd;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        lines.emplace_back(text.substr(0, feed));
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    }
    return lines;
}

}  // namespace unit
