#include "testkit/os/thread_stack.hpp"

namespace testkit {

void use_thread_stack_size(std::size_t) noexcept {
    // Threads get the stack size that the executable's header names, whatever the environment.
}

}  // namespace testkit
