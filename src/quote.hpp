#pragma once

#include <string>
#include <string_view>

namespace tolv {

// Quotes a name for a warning line: in double quotes, with `"` and `\` escaped, a control
// character (U+0000 to U+001F, U+007F) as `\xHH`, a C1 control (U+0080 to U+009F) as `\u00HH`,
// and a byte that is not part of well-formed UTF-8 as `\xHH`. So a name can never break the
// line, move the cursor or hide where it ends.
std::string quote(std::string_view bytes);

}  // namespace tolv
