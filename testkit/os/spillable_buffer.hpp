#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "testkit/os/byte_buffer.hpp"
#include "testkit/os/scratch_file.hpp"

namespace testkit {

// Bytes held in memory until they are spilled into a scratch file, for what a run keeps long but
// reads only once more at its end: the failure message of a test that has ended, which may show
// hundreds of MiB of a hook's output. Spilled, they cost a file descriptor and no memory, so that
// what one test may use does not depend on the failures of the tests before it.
//
// Move-only, like the buffer and the file it may hold.
class spillable_buffer {
  public:
    spillable_buffer() noexcept = default;
    // Implicit, so that any message a buffer takes is taken here too.
    spillable_buffer(byte_buffer bytes) noexcept : memory_(std::move(bytes)) {}
    spillable_buffer(std::string_view bytes) : memory_(bytes) {}
    spillable_buffer(const char* text) : memory_(text) {}
    spillable_buffer(const std::string& text) : memory_(text) {}

    std::size_t size() const noexcept { return file_ ? file_->size() : memory_.size(); }
    bool empty() const noexcept { return size() == 0; }

    // Whether the bytes lie in a scratch file rather than in memory.
    bool spilled() const noexcept { return file_.has_value(); }

    // Moves the bytes into a new scratch file in `dir` and gives their memory back, when there are
    // more than `threshold` of them, and says whether they are in a file now. When the file cannot
    // be made or written (no such directory, a full disk, a file size limit), the bytes stay in
    // memory as they were: they are never lost for want of room on disk.
    bool spill(const std::filesystem::path& dir, std::size_t threshold) noexcept;

    // The bytes while they are in memory; empty once they are spilled.
    const byte_buffer& memory() const noexcept { return memory_; }
    // The file that holds them, or null while they are in memory.
    const scratch_file* file() const noexcept { return file_ ? &*file_ : nullptr; }

  private:
    byte_buffer memory_;
    std::optional<scratch_file> file_;
};

// A view of bytes that lie in memory or in a scratch file, for the code that reads them back: the
// console and JUnit reports. It takes any text where a view of a message is expected. The viewed
// bytes must outlive it.
class spillable_view {
  public:
    // The most that `for_each_piece` reads back, and so holds, at a time.
    static constexpr std::size_t piece_size = std::size_t{1} << 20;

    spillable_view() noexcept = default;
    spillable_view(std::string_view bytes) noexcept : memory_(bytes) {}
    spillable_view(const char* text) noexcept : memory_(text) {}
    spillable_view(const std::string& text) noexcept : memory_(text) {}
    spillable_view(const byte_buffer& bytes) noexcept : memory_(bytes.view()) {}
    spillable_view(const spillable_buffer& bytes) noexcept
        : memory_(bytes.memory().view()), file_(bytes.file()) {}

    std::size_t size() const noexcept { return file_ != nullptr ? file_->size() : memory_.size(); }
    bool empty() const noexcept { return size() == 0; }

    // The bytes from `offset` on, `length` of them or as many as there are: a view of the memory,
    // or of `storage`, into which they are read back from the file. Throws an `error` when they
    // cannot be read back.
    std::string_view read(std::size_t offset, std::size_t length, std::string& storage) const;

    // Hands every byte to `write`, in order: bytes in memory in one piece, those in a file in
    // pieces of at most `piece_size`, read back one at a time into one buffer. Throws an `error`
    // when a piece cannot be read back.
    template <class Write>
    void for_each_piece(Write&& write) const {
        if (file_ == nullptr) {
            write(memory_);
            return;
        }
        std::string storage;
        for (std::size_t offset = 0; offset < size(); offset += piece_size) {
            write(read(offset, piece_size, storage));
        }
    }

  private:
    std::string_view memory_;
    const scratch_file* file_ = nullptr;
};

}  // namespace testkit
