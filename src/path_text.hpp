#pragma once

#include <filesystem>
#include <string>

namespace tolv {

// A path as bytes for a message or a record: on POSIX its bytes as they are (they need not be
// UTF-8), on Windows its UTF-8 form with U+FFFD for an unpaired surrogate. Never throws for the
// path's content, unlike `path::string()`, which may on Windows.
std::string path_text(const std::filesystem::path& path);

}  // namespace tolv
