#pragma once

// Where a `byte_buffer` keeps its bytes: each platform's file says how memory is taken, grown and
// given back.

#include <cstddef>

namespace testkit::detail {

struct byte_block {
    char* base = nullptr;
    std::size_t capacity = 0;
};

// A block of at least `capacity` bytes. Throws `std::bad_alloc`.
byte_block allocate_bytes(std::size_t capacity);

// Grows `block` to at least `capacity` bytes, keeping its bytes; the block may move.
// Throws `std::bad_alloc` and leaves `block` as it was.
void grow_bytes(byte_block& block, std::size_t capacity);

// Gives the block back; an empty block is fine.
void release_bytes(byte_block block) noexcept;

}  // namespace testkit::detail
