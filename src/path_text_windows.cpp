/*
 * Converts UTF-16 to UTF-8, both for paths and for callers that hold other wide text.
 */
#include <windows.h>

#include "src/path_text.hpp"
#include "src/wide_text_windows.hpp"

namespace tolv {

std::string wide_to_utf8(std::wstring_view wide) {
    // Without WC_ERR_INVALID_CHARS, an unpaired surrogate becomes U+FFFD instead of failing.
    if (wide.empty()) {
        return {};
    }
    // The first call only measures. The length is passed instead of -1, so the size counts no
    // terminating NUL and nothing has to be trimmed.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
    return text;
}

std::string path_text(const std::filesystem::path& path) {
    return wide_to_utf8(path.native());
}

}  // namespace tolv
