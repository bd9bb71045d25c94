#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "testkit/os/error.hpp"

namespace testkit {

// What a failing check throws. The harness catches it at the edge of the test and reports its
// message, every byte as it stands.
class assertion_failure : public std::exception {
  public:
    explicit assertion_failure(std::string message) noexcept : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

  private:
    std::string message_;
};

// Ends the running test with `message`.
[[noreturn]] inline void fail(std::string message) {
    throw assertion_failure(std::move(message));
}

// Runs `step` and gives back its result. When it throws an `error` of this layer, the test fails
// with `context`, ": " and the error's rendering instead.
template <class Step>
decltype(auto) expect_ok(std::string_view context, Step&& step) {
    try {
        return std::forward<Step>(step)();
    } catch (const error& e) {
        std::string message(context);
        message += ": ";
        message += e.what();
        fail(std::move(message));
    }
}

}  // namespace testkit
