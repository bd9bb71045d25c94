/*
 * Prints the limit as a plain byte count, e.g. "info.json is larger than 4194304 bytes".
 */
#include "src/registry_file.hpp"

namespace tolv {

std::string too_large_problem(std::string_view label, std::size_t limit) {
    return std::string(label) + " is larger than " + std::to_string(limit) + " bytes";
}

}  // namespace tolv
