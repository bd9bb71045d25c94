#pragma once

#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace testkit {

// A growable run of bytes for what may be hundreds of MiB: a child's output, the text decoded
// from it, a failure message that shows it.
//
// It differs from `std::string` where size matters. On Linux the bytes live in pages mapped for
// the buffer alone, grown with `mremap`, so growing never copies and never holds the old and the
// new block at once, and untouched room costs no memory; large buffers ask for transparent huge
// pages, since touching fresh 4 KiB pages one by one is what writing a large buffer costs most.
// Elsewhere the bytes live on the heap and grow with `realloc`. A little room is kept in front,
// so that putting a short prefix before the bytes (a failure message's first words) moves
// nothing.
//
// Move-only. An empty buffer (default-constructed or moved from) owns nothing.
class byte_buffer {
  public:
    byte_buffer() noexcept = default;
    // A copy of `bytes`. Implicit, so that a buffer takes any text where a message is expected.
    byte_buffer(std::string_view bytes);
    byte_buffer(const char* text) : byte_buffer(std::string_view(text)) {}
    byte_buffer(const std::string& text) : byte_buffer(std::string_view(text)) {}

    byte_buffer(byte_buffer&& other) noexcept;
    byte_buffer& operator=(byte_buffer&& other) noexcept;
    byte_buffer(const byte_buffer&) = delete;
    byte_buffer& operator=(const byte_buffer&) = delete;
    ~byte_buffer();

    const char* data() const noexcept { return base_ + front_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return {data(), size_}; }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    // The bytes followed by a NUL, which the buffer always keeps past its contents.
    const char* c_str() const noexcept { return base_ != nullptr ? data() : ""; }

    // Appends `bytes`; throws `std::bad_alloc` when there is no room and no memory for more, and
    // then leaves the buffer as it was.
    void append(std::string_view bytes);
    byte_buffer& operator+=(std::string_view bytes) {
        append(bytes);
        return *this;
    }

    // Puts `bytes` in front of the contents: in the room kept there when it fits, which moves
    // nothing; otherwise the contents move back once. Throws `std::bad_alloc` like `append`.
    void prepend(std::string_view bytes);

    // Writable room of at least `wanted` bytes just past the contents, for a reader to fill in
    // place; `commit` then adds what it wrote. The room may be larger than asked. Throws
    // `std::bad_alloc` like `append`.
    std::span<char> room_for(std::size_t wanted);
    void commit(std::size_t written) noexcept {
        size_ += written;
        base_[front_ + size_] = '\0';
    }

    // Makes room for at least `size` bytes of contents in all, as `std::string::reserve` does.
    void reserve(std::size_t size) {
        if (size > size_) {
            ensure_room(size - size_);
        }
    }

    // Keeps only `part`, which must be a range of the contents, and drops what lies before and
    // after it. Moves nothing: what was dropped in front becomes room for a prefix.
    void keep_only(std::string_view part) noexcept;

    // Lets go of the bytes and of their memory.
    void clear() noexcept;

    friend bool operator==(const byte_buffer& a, std::string_view b) noexcept {
        return a.view() == b;
    }

  private:
    // Room for at least `wanted` bytes past the contents, and for the NUL after them.
    void ensure_room(std::size_t wanted);

    char* base_ = nullptr;
    std::size_t capacity_ = 0;  // Bytes owned at `base_`, the room in front included.
    std::size_t front_ = 0;     // Where the contents start.
    std::size_t size_ = 0;
};

// Prints the bytes as they stand, for test frameworks and streams.
std::ostream& operator<<(std::ostream& out, const byte_buffer& buffer);

}  // namespace testkit
