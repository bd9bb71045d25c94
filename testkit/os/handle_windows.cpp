/*
 * Closes owned handles with CloseHandle: `reset` drops its result, `close` returns it.
 */
#include "testkit/os/handle.hpp"
#include "testkit/os/windows.hpp"

namespace testkit {

void unique_handle::reset(native_handle handle) noexcept {
    if (handle_ != invalid_handle) {
        ::CloseHandle(handle_);
    }
    handle_ = handle;
}

bool unique_handle::close() noexcept {
    if (handle_ == invalid_handle) {
        return true;
    }
    // Emptied before the call, so the destructor cannot close it again.
    return ::CloseHandle(release()) != 0;
}

}  // namespace testkit
