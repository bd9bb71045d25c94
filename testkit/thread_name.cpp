#include "testkit/thread_name.hpp"

namespace testkit {

std::string_view truncate_utf8(std::string_view name, std::size_t limit) noexcept {
    if (name.size() <= limit) {
        return name;
    }
    std::size_t end = limit;
    // Step back over continuation bytes so the cut lands before a lead byte.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
        --end;
    }
    return name.substr(0, end);
}

}  // namespace testkit
