#include <cstdlib>
#include <new>

#include "testkit/os/byte_storage.hpp"

// The heap, grown with `realloc`, which may extend a block in place and otherwise copies it once.

namespace testkit::detail {

byte_block allocate_bytes(std::size_t capacity) {
    void* const base = std::malloc(capacity);
    if (base == nullptr) {
        throw std::bad_alloc();
    }
    return {static_cast<char*>(base), capacity};
}

void grow_bytes(byte_block& block, std::size_t capacity) {
    void* const base = std::realloc(block.base, capacity);
    if (base == nullptr) {
        throw std::bad_alloc();
    }
    block = {static_cast<char*>(base), capacity};
}

void release_bytes(byte_block block) noexcept {
    std::free(block.base);
}

}  // namespace testkit::detail
