#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace testkit {

// How a child process ended: with an exit code, or (on POSIX) killed by a signal. Only exit
// code 0 is success.
class exit_status {
  public:
    static exit_status from_code(std::uint32_t code) noexcept {
        return exit_status(code, 0, false);
    }
    static exit_status from_signal(int signal, bool core_dumped) noexcept {
        return exit_status(0, signal, core_dumped);
    }

    bool success() const noexcept { return signal_ == 0 && code_ == 0; }
    std::optional<std::uint32_t> code() const noexcept {
        return signal_ == 0 ? std::optional(code_) : std::nullopt;
    }
    std::optional<int> signal() const noexcept {
        return signal_ != 0 ? std::optional(signal_) : std::nullopt;
    }
    bool core_dumped() const noexcept { return core_dumped_; }

    // Whether the child crashed rather than chose how to end: killed by a signal (POSIX), or
    // ended with an NTSTATUS of error severity, 0xC0000000 and up, such as an access violation
    // (Windows;
    // https://learn.microsoft.com/openspecs/windows_protocols/ms-erref/87fba13e-bf06-450e-83b1-9241dc81e781).
    // A POSIX exit code never reaches that range.
    bool crashed() const noexcept { return signal_ != 0 || code_ >= 0xC0000000U; }

    // "exit status: 1", or "signal: 9 (SIGKILL)", with " (core dumped)" where that happened.
    std::string to_string() const;

  private:
    exit_status(std::uint32_t code, int signal, bool core_dumped) noexcept
        : code_(code), signal_(signal), core_dumped_(core_dumped) {}

    std::uint32_t code_;
    int signal_;
    bool core_dumped_;
};

}  // namespace testkit
