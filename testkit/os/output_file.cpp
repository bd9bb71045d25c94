#include "testkit/os/output_file.hpp"

#include <cstring>

#include "testkit/os/error.hpp"
#include "testkit/os/fs.hpp"
#include "testkit/os/os_string.hpp"

namespace testkit {

output_file::output_file(const std::filesystem::path& path)
    : context_("cannot write file " + quote(to_utf8_lossy(path.native()))),
      file_(detail::create_for_writing(path, context_)),
      buffer_(std::make_unique<char[]>(buffer_size)) {}

void output_file::write(std::string_view bytes) {
    if (bytes.size() <= buffer_size - used_) {
        std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return;
    }
    // Too much for what is left: the buffer goes first, then a large piece goes straight to the
    // file rather than through the buffer in slices.
    detail::write_all_to(file_.get(), std::string_view(buffer_.get(), used_), context_);
    used_ = 0;
    if (bytes.size() >= buffer_size) {
        detail::write_all_to(file_.get(), bytes, context_);
    } else {
        std::memcpy(buffer_.get(), bytes.data(), bytes.size());
        used_ = bytes.size();
    }
}

void output_file::close() {
    detail::write_all_to(file_.get(), std::string_view(buffer_.get(), used_), context_);
    used_ = 0;
    // Some file systems (NFS, a full quota) report a failed write only here.
    if (!file_.close()) {
        throw_last_os_error(context_);
    }
}

}  // namespace testkit
