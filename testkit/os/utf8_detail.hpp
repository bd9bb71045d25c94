#pragma once

// What the scalar UTF-8 check shares with the vectorised one of the platform's file.

#include <cstddef>

namespace testkit::detail {

// Checks whole blocks of `data` with vector instructions, where the processor has them, and
// returns a position at the start of a character up to which `data` is well-formed UTF-8: 0 when
// no vector path serves, else a place at most a few bytes before the first ill-formed sequence
// or the last incomplete block. The scalar check goes on from there and finds the exact end.
std::size_t well_formed_blocks(const unsigned char* data, std::size_t size) noexcept;

}  // namespace testkit::detail
