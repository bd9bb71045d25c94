#include "testkit/os/spillable_buffer.hpp"

#include <algorithm>
#include <span>
#include <utility>

namespace testkit {

bool spillable_buffer::spill(const std::filesystem::path& dir, std::size_t threshold) noexcept {
    if (file_ || memory_.size() <= threshold) {
        return spilled();
    }
    try {
        scratch_file file = scratch_file::create_in(dir);
        file.append(memory_.view());
        file_.emplace(std::move(file));
    } catch (...) {
        // Whatever stopped the file (an `os_error`, memory for a path), the bytes stay where they
        // were; a file written halfway goes with the handle.
        return false;
    }
    memory_.clear();
    return true;
}

std::string_view spillable_view::read(std::size_t offset, std::size_t length,
                                      std::string& storage) const {
    const std::size_t size = this->size();
    offset = std::min(offset, size);
    length = std::min(length, size - offset);
    if (file_ == nullptr) {
        return memory_.substr(offset, length);
    }
    storage.resize(length);
    file_->read(offset, std::span<char>(storage));
    return storage;
}

}  // namespace testkit
