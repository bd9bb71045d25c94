#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "testkit/harness/table.hpp"
#include "testkit/os/byte_buffer.hpp"
#include "testkit/os/error.hpp"

namespace testkit {

// What a failing check throws. The harness catches it at the edge of the test and reports its
// message, every byte as it stands. The message is a `byte_buffer`, so that one which shows a
// whole output stream is the buffer that stream was captured in, never a copy of it.
class assertion_failure : public std::exception {
  public:
    explicit assertion_failure(byte_buffer message) noexcept : message_(std::move(message)) {
        failure_on_its_way(message_.size());
    }
    const char* what() const noexcept override { return message_.c_str(); }
    byte_buffer& message() noexcept { return message_; }
    const byte_buffer& message() const noexcept { return message_; }

  private:
    byte_buffer message_;
};

// Ends the running test with `message`.
[[noreturn]] inline void fail(byte_buffer message) {
    throw assertion_failure(std::move(message));
}

// Ends the running test with `prefix` followed by `text`, which is taken over: a message that
// shows a whole stream costs no second copy of what may be hundreds of MiB.
[[noreturn]] inline void fail(std::string_view prefix, byte_buffer text) {
    text.prepend(prefix);
    throw assertion_failure(std::move(text));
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
