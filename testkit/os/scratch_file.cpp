/*
 * Makes a temporary file by trying an unnamed one first and falling back to random names, then
 * serves appends and ranged reads on its handle. The object counts its bytes itself: appends write
 * at that count, and reads are checked against it before the handle is used. The directory's
 * description, worded once at creation, goes into every later error.
 */
#include "testkit/os/scratch_file.hpp"

#include <utility>

#include "testkit/os/error.hpp"
#include "testkit/os/fs.hpp"
#include "testkit/os/os_string.hpp"
#include "testkit/os/temp_dir.hpp"

namespace testkit {

namespace {

// As for temporary directories: a collision of six random letters and digits is so rare that
// this many in a row means something else is wrong.
constexpr int max_attempts = 1 << 16;

}  // namespace

scratch_file scratch_file::create_in(const std::filesystem::path& dir) {
    std::string where = "the temporary file in " + quote(to_utf8_lossy(dir.native()));
    const std::string context = "cannot create " + where;
    if (unique_handle unnamed = detail::create_unnamed_scratch_in(dir)) {
        return scratch_file(std::move(unnamed), std::move(where));
    }
    // An empty handle here means the name was not usable, so each round draws a new one.
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        if (unique_handle named = detail::create_scratch_at(
                dir / to_os_string(detail::random_temp_name()), context)) {
            return scratch_file(std::move(named), std::move(where));
        }
    }
    throw error(context + ": every name tried exists already");
}

// Zeroing the source's size makes any later non-empty read from it throw at the range check,
// before its handle is used.
scratch_file::scratch_file(scratch_file&& other) noexcept
    : file_(std::move(other.file_)),
      where_(std::move(other.where_)),
      size_(std::exchange(other.size_, 0)) {}

scratch_file& scratch_file::operator=(scratch_file&& other) noexcept {
    if (this != &other) {
        file_ = std::move(other.file_);
        where_ = std::move(other.where_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void scratch_file::append(std::string_view bytes) {
    detail::write_all_at(file_.get(), size_, bytes, "cannot write " + where_);
    // Counted only once the write has returned, so after a failed append the next one starts at
    // the same offset and overwrites the partial bytes.
    size_ += bytes.size();
}

void scratch_file::read(std::size_t offset, std::span<char> into) const {
    // Subtracting, rather than adding offset and length, cannot wrap, since the first test ensures
    // `offset <= size_`. With 10 bytes held, offset 8 and length 3, 3 > 2 throws.
    if (offset > size_ || into.size() > size_ - offset) {
        throw error("cannot read back " + where_ + ": bytes " + std::to_string(offset) + " to " +
                    std::to_string(offset + into.size()) + " lie past its " +
                    std::to_string(size_) + " bytes");
    }
    detail::read_all_at(file_.get(), offset, into, "cannot read back " + where_);
}

}  // namespace testkit
