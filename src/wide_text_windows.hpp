#pragma once

#include <string>
#include <string_view>

namespace tolv {

// UTF-16 text from a Windows call as UTF-8, with U+FFFD for an unpaired surrogate: never fails
// for the text's content. Windows only.
std::string wide_to_utf8(std::wstring_view wide);

}  // namespace tolv
