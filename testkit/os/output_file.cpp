#include "testkit/os/output_file.hpp"

#include <cstring>
#include <system_error>
#include <utility>

#include "testkit/os/error.hpp"
#include "testkit/os/fs.hpp"
#include "testkit/os/os_string.hpp"
#include "testkit/os/process.hpp"
#include "testkit/os/this_process.hpp"

namespace testkit {

namespace {

// Where the bytes for `path` go until they are complete: nothing when the path is written in
// place, since something other than a regular file is there.
bool written_in_place(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

// The file that `path` leads to through links: a link is replaced by its target's new contents,
// not by a file of its own, also when that target is not there yet (a link to the report of a
// first run). Links to links are followed as the system would, up to its own limit of 40
// (path_resolution(7)); a loop ends there, at a link that the write then replaces.
std::filesystem::path followed_links(std::filesystem::path path) {
    std::error_code ec;
    for (int hop = 0; hop < 40 && std::filesystem::is_symlink(path, ec); ++hop) {
        const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec) {
            break;
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

}  // namespace

output_file::output_file(const std::filesystem::path& path)
    : context_("cannot write file " + quote(to_utf8_lossy(path.native()))),
      path_(path),
      buffer_(std::make_unique<char[]>(buffer_size)) {
    if (written_in_place(path_)) {
        file_ = detail::create_for_writing(path_, context_);
        return;
    }
    path_ = followed_links(std::move(path_));
    std::error_code ec;
    // A hidden name of its own, beside the path so that the rename stays on one file system. A
    // name left by a run that was killed is not reused.
    const std::filesystem::path dir = path_.has_parent_path() ? path_.parent_path() : ".";
    const os_string base = to_os_string(".") + path_.filename().native() + to_os_string(".") +
                           to_os_string(std::to_string(current_process_id())) +
                           to_os_string(".partial");
    if (unique_handle unnamed = detail::create_unnamed_in(dir)) {
        file_ = std::move(unnamed);
        partial_ = dir / base;
        unnamed_ = true;
        return;
    }
    for (int attempt = 0;; ++attempt) {
        os_string name = base;
        if (attempt > 0) {
            name += to_os_string(std::to_string(attempt));
        }
        partial_ = dir / name;
        try {
            file_ = detail::create_for_writing(partial_, context_, true);
            return;
        } catch (const os_error&) {
            if (attempt >= 100 || !std::filesystem::exists(partial_, ec)) {
                partial_.clear();
                throw;
            }
        }
    }
}

output_file::output_file(output_file&& other) noexcept
    : context_(std::move(other.context_)),
      path_(std::move(other.path_)),
      partial_(std::exchange(other.partial_, {})),
      unnamed_(other.unnamed_),
      file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)) {}

output_file::~output_file() {
    if (!partial_.empty() && !unnamed_) {
        file_.reset();
        std::error_code ignored;
        std::filesystem::remove(partial_, ignored);
    }
}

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
    if (unnamed_) {
        // A name left by a killed run of the same process id goes first.
        std::error_code ignored;
        std::filesystem::remove(partial_, ignored);
        detail::give_name(file_, partial_, context_);
        unnamed_ = false;
    }
    // Some file systems (NFS, a full quota) report a failed write only here.
    if (!file_.close()) {
        throw_last_os_error(context_);
    }
    if (!partial_.empty()) {
        detail::replace_file(partial_, path_, context_);
        partial_.clear();
    }
}

}  // namespace testkit
