#pragma once

#include <cerrno>
#include <optional>
#include <ostream>

namespace testkit {

// A stream the report goes to, and whether all of it got out. A write that fails sets the
// stream's badbit, which then stays and turns every later write into nothing; the system's code
// of that first failure is kept, since it is what the message must name. `errno` is what a failed
// write through a C stream or a file buffer leaves behind, so it is cleared before each batch of
// writes while the stream is still good; a stream the system does not write leaves it at 0.
class report_stream {
  public:
    explicit report_stream(std::ostream& out) : out_(out) {}

    // Before a batch of writes.
    std::ostream& begin() {
        if (out_) {
            errno = 0;
        }
        return out_;
    }

    // After a batch: flushes it out and notes the first failure.
    void end() {
        out_.flush();
        if (!out_ && !failure_) {
            failure_ = errno;
        }
    }

    // The system's code of the first failed write (0 when there is none), or nothing when all
    // went out.
    std::optional<int> failure() const { return failure_; }

  private:
    std::ostream& out_;
    std::optional<int> failure_;
};

}  // namespace testkit
