#pragma once

#include <utility>

namespace testkit {

// An operating-system handle as the system hands it out: a file descriptor on POSIX, a HANDLE
// on Windows.
#ifdef _WIN32
using native_handle = void*;
inline constexpr native_handle invalid_handle = nullptr;
#else
using native_handle = int;
inline constexpr native_handle invalid_handle = -1;
#endif

// The owner of one operating-system handle: pipe ends, open files, Windows process handles.
//
// Move-only. An empty owner holds `invalid_handle` and its destructor does nothing. (Windows
// calls that fail with INVALID_HANDLE_VALUE are checked before their result is handed over, so
// that one empty state serves every kind of handle.)
class unique_handle {
  public:
    unique_handle() noexcept = default;
    explicit unique_handle(native_handle handle) noexcept : handle_(handle) {}
    unique_handle(unique_handle&& other) noexcept : handle_(other.release()) {}
    unique_handle& operator=(unique_handle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    unique_handle(const unique_handle&) = delete;
    unique_handle& operator=(const unique_handle&) = delete;
    ~unique_handle() { reset(); }

    native_handle get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != invalid_handle; }

    // Gives up ownership without closing.
    native_handle release() noexcept { return std::exchange(handle_, invalid_handle); }

    // Closes the handle held, ignoring errors, and takes `handle` instead.
    void reset(native_handle handle = invalid_handle) noexcept;

    // Closes the handle held and says whether the system reported success; on failure the
    // thread's last error (`errno`, `GetLastError()`) tells why. For writes whose data may only
    // fail to reach the file at close. An empty owner closes successfully.
    [[nodiscard]] bool close() noexcept;

  private:
    native_handle handle_ = invalid_handle;
};

}  // namespace testkit
