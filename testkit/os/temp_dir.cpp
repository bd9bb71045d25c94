#include "testkit/os/temp_dir.hpp"

#include <cstdio>
#include <new>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "testkit/os/env.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/os_string.hpp"
#include "testkit/os/shell_line.hpp"

namespace testkit {

namespace {

// Rust's `tempfile` tries this many names before it gives up; a collision of six random
// alphanumerics is so rare that hitting the bound means something else is wrong.
constexpr int max_attempts = 1 << 16;

// The innermost scope that keeps the directories of failures on this thread, if any.
thread_local keep_temp_dirs_of_failures* keeping = nullptr;

}  // namespace

namespace detail {

std::string random_temp_name() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) {
        name += alphabet[pick(engine)];
    }
    return name;
}

}  // namespace detail

keep_temp_dirs_of_failures::keep_temp_dirs_of_failures() noexcept : previous_(keeping) {
    keeping = this;
}

keep_temp_dirs_of_failures::~keep_temp_dirs_of_failures() {
    keeping = previous_;
    for (const std::filesystem::path& path : held_) {
        // Through a temp_dir of its own, which removes it as any other, warning included.
        temp_dir(path).remove();
    }
}

std::vector<std::filesystem::path> keep_temp_dirs_of_failures::keep() noexcept {
    return std::exchange(held_, {});
}

temp_dir::temp_dir(temp_dir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

temp_dir& temp_dir::operator=(temp_dir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

temp_dir::~temp_dir() {
    // Whether the test failed is known only once it has been judged, so the scope decides.
    if (!path_.empty() && keeping != nullptr) {
        try {
            keeping->held_.push_back(std::move(path_));
            path_.clear();
            return;
        } catch (const std::bad_alloc&) {
            // Nowhere to hold it: it goes as it would have gone.
        }
    }
    remove();
}

void temp_dir::remove() noexcept {
    if (path_.empty()) {
        return;
    }
    if (!remove_tree(path_)) {
        // Nobody else will hear of it: the owner is going away, and its test's outcome stands.
        try {
            std::fprintf(stderr, "warning: cannot remove temporary directory %s\n",
                         shell_word_native(path_.native()).c_str());
        } catch (const std::bad_alloc&) {
            std::fputs("warning: cannot remove a temporary directory\n", stderr);
        }
        std::fflush(stderr);
    }
    path_.clear();
}

std::filesystem::path system_temp_directory() {
    // Bazel gives every test a private directory of its own in TEST_TMPDIR, while TMPDIR stays
    // the shared /tmp (or the caller's); its test encyclopedia asks tests to create files only
    // under TEST_TMPDIR, which it clears for every run. GoogleTest's TempDir() takes the same
    // order.
    const std::optional<os_string> test_tmpdir = env::get(to_os_string("TEST_TMPDIR"));
    if (test_tmpdir && !test_tmpdir->empty()) {
        return std::filesystem::absolute(std::filesystem::path(*test_tmpdir));
    }
    return detail::platform_temp_directory();
}

temp_dir temp_dir::create() {
    return create_in(system_temp_directory());
}

temp_dir temp_dir::create_in(const std::filesystem::path& parent) {
    const std::filesystem::path base = std::filesystem::absolute(parent);
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        std::filesystem::path candidate = base / detail::random_temp_name();
        if (detail::make_private_directory(candidate)) {
            return temp_dir(std::move(candidate));
        }
    }
    throw error("cannot create temporary directory in " + quote(base.string()) +
                ": every name tried exists already");
}

}  // namespace testkit
