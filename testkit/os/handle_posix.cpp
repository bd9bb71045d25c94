#include <unistd.h>

#include <cerrno>

#include "testkit/os/handle.hpp"

namespace testkit {

void unique_handle::reset(native_handle handle) noexcept {
    if (handle_ != invalid_handle) {
        // Not retried on EINTR: on Linux the descriptor is released even then, and a retry could
        // close a descriptor that another thread has been given meanwhile.
        ::close(handle_);
    }
    handle_ = handle;
}

bool unique_handle::close() noexcept {
    if (handle_ == invalid_handle) {
        return true;
    }
    const int result = ::close(release());
    // EINTR from close still released the descriptor (see above); the data went its way.
    return result == 0 || errno == EINTR;
}

}  // namespace testkit
