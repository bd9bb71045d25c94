#include "testkit/os/byte_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <ostream>
#include <utility>

#include "testkit/os/byte_storage.hpp"

namespace testkit {

namespace {

// The room kept in front of the contents: enough for the first words of a failure message.
constexpr std::size_t front_room = 256;

// Whether `bytes` lies in the contents of `buffer`, which a growth may move.
bool points_into(const byte_buffer& buffer, std::string_view bytes) noexcept {
    const auto* const begin = buffer.data();
    return !bytes.empty() && begin != nullptr && std::less_equal<>()(begin, bytes.data()) &&
           std::less<>()(bytes.data(), begin + buffer.size());
}

}  // namespace

byte_buffer::byte_buffer(std::string_view bytes) {
    append(bytes);
}

byte_buffer::byte_buffer(byte_buffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      front_(std::exchange(other.front_, 0)),
      size_(std::exchange(other.size_, 0)) {}

byte_buffer& byte_buffer::operator=(byte_buffer&& other) noexcept {
    if (this != &other) {
        clear();
        base_ = std::exchange(other.base_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        front_ = std::exchange(other.front_, 0);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

byte_buffer::~byte_buffer() {
    clear();
}

void byte_buffer::clear() noexcept {
    detail::release_bytes({base_, capacity_});
    base_ = nullptr;
    capacity_ = 0;
    front_ = 0;
    size_ = 0;
}

void byte_buffer::ensure_room(std::size_t wanted) {
    if (wanted == std::numeric_limits<std::size_t>::max()) {
        throw std::bad_alloc();
    }
    ++wanted;  // The NUL.
    if (base_ == nullptr) {
        if (wanted > std::numeric_limits<std::size_t>::max() - front_room) {
            throw std::bad_alloc();
        }
        const detail::byte_block block = detail::allocate_bytes(front_room + wanted);
        base_ = block.base;
        capacity_ = block.capacity;
        front_ = front_room;
        return;
    }
    const std::size_t used = front_ + size_;
    if (capacity_ - used >= wanted) {
        return;
    }
    if (wanted > std::numeric_limits<std::size_t>::max() - used) {
        throw std::bad_alloc();
    }
    // Doubling keeps the number of growths logarithmic; where growing maps pages, the room that
    // is never written costs address space only. Near the end of the address space that a limit
    // leaves (`ulimit -v`), doubling may fail where a smaller step still fits, so a quarter more
    // and then just what is needed are tried before memory counts as exhausted.
    const std::size_t needed = used + wanted;
    const std::size_t doubled =
        capacity_ <= std::numeric_limits<std::size_t>::max() / 2 ? capacity_ * 2 : capacity_;
    const std::size_t quarter_more = capacity_ + capacity_ / 4;
    detail::byte_block block{base_, capacity_};
    for (const std::size_t size : {doubled, quarter_more}) {
        if (size > needed) {
            try {
                detail::grow_bytes(block, size);
                base_ = block.base;
                capacity_ = block.capacity;
                return;
            } catch (const std::bad_alloc&) {
                // A smaller step next.
            }
        }
    }
    detail::grow_bytes(block, needed);
    base_ = block.base;
    capacity_ = block.capacity;
}

void byte_buffer::append(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    if (points_into(*this, bytes)) {
        // Growing may move the contents, and `bytes` with them.
        const auto offset = static_cast<std::size_t>(bytes.data() - data());
        ensure_room(bytes.size());
        bytes = std::string_view(data() + offset, bytes.size());
    } else {
        ensure_room(bytes.size());
    }
    std::memcpy(base_ + front_ + size_, bytes.data(), bytes.size());
    commit(bytes.size());
}

void byte_buffer::keep_only(std::string_view part) noexcept {
    if (base_ == nullptr) {
        return;
    }
    front_ += static_cast<std::size_t>(part.data() - data());
    size_ = part.size();
    base_[front_ + size_] = '\0';
}

void byte_buffer::prepend(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    if (points_into(*this, bytes)) {
        const std::string copy(bytes);
        prepend(copy);
        return;
    }
    if (base_ == nullptr) {
        ensure_room(bytes.size());
    }
    if (bytes.size() <= front_) {
        front_ -= bytes.size();
    } else {
        ensure_room(bytes.size());
        std::memmove(base_ + front_ + bytes.size(), base_ + front_, size_);
    }
    std::memcpy(base_ + front_, bytes.data(), bytes.size());
    commit(bytes.size());
}

std::span<char> byte_buffer::room_for(std::size_t wanted) {
    ensure_room(wanted);
    return {base_ + front_ + size_, capacity_ - front_ - size_ - 1};
}

std::ostream& operator<<(std::ostream& out, const byte_buffer& buffer) {
    return out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

}  // namespace testkit
