#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// Files and text as the tests read them back.
namespace support {

// The whole content of a file; empty when it cannot be read, which the test's own comparison
// then reports.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

// How many entries a directory holds.
inline std::size_t entries_in(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                  std::filesystem::directory_iterator()));
}

// Makes `link` a symbolic link to `target`. Gives false where the system or its user cannot make
// links (older Windows without developer mode, Wine), so that a test can say it was skipped.
bool try_symlink(const std::filesystem::path& target, const std::filesystem::path& link,
                 bool directory);

}  // namespace support
