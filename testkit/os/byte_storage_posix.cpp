#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "testkit/os/byte_storage.hpp"

// Pages mapped for the buffer alone. `mremap` grows a mapping by moving its page-table entries,
// never its bytes, so a buffer of any size grows without a copy and without holding two blocks
// at once (mremap(2)); and untouched room is address space, not memory.

namespace testkit::detail {

namespace {

// ThreadSanitizer does not intercept `mremap`: it never learns that the old range was given back,
// so when another thread's mapping later lands there, it takes that thread's first writes for a
// race with the mapping thread. Its builds grow by a new mapping and a copy instead, which it
// sees whole.
#if defined(__SANITIZE_THREAD__)
constexpr bool can_remap = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool can_remap = false;
#else
constexpr bool can_remap = true;
#endif
#else
constexpr bool can_remap = true;
#endif

// Below this a buffer stays on small pages: a huge page would only cost memory.
constexpr std::size_t huge_page_size = std::size_t{2} << 20;

std::size_t page_size() noexcept {
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t round_to_pages(std::size_t bytes) {
    const std::size_t page = page_size();
    if (bytes > static_cast<std::size_t>(-1) - page) {
        throw std::bad_alloc();
    }
    return (bytes + page - 1) / page * page;
}

// Asks for transparent huge pages. The first write to each fresh 4 KiB page costs a fault,
// which on virtual machines is what filling hundreds of MiB costs most; a huge page takes 512
// of them at once. Only a hint: where the kernel has no such pages, or will not give them,
// nothing changes (madvise(2), MADV_HUGEPAGE). Asked once, when a mapping first reaches that
// size: `mremap` keeps a mapping's flags, and each `madvise` takes the address space's lock for
// writing, which stalls the page faults of every other thread that is filling a buffer.
void prefer_huge_pages(void* base, std::size_t old_capacity, std::size_t capacity) noexcept {
    if (old_capacity < huge_page_size && capacity >= huge_page_size) {
        ::madvise(base, capacity, MADV_HUGEPAGE);
    }
}

}  // namespace

byte_block allocate_bytes(std::size_t capacity) {
    capacity = round_to_pages(capacity);
    void* const base =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        throw std::bad_alloc();
    }
    prefer_huge_pages(base, 0, capacity);
    return {static_cast<char*>(base), capacity};
}

void grow_bytes(byte_block& block, std::size_t capacity) {
    if constexpr (!can_remap) {
        const byte_block grown = allocate_bytes(capacity);
        std::memcpy(grown.base, block.base, block.capacity);
        release_bytes(block);
        block = grown;
        return;
    }
    capacity = round_to_pages(capacity);
    void* const base = ::mremap(block.base, block.capacity, capacity, MREMAP_MAYMOVE);
    if (base == MAP_FAILED) {
        throw std::bad_alloc();
    }
    prefer_huge_pages(base, block.capacity, capacity);
    block = {static_cast<char*>(base), capacity};
}

void release_bytes(byte_block block) noexcept {
    if (block.base != nullptr) {
        ::munmap(block.base, block.capacity);
    }
}

}  // namespace testkit::detail
