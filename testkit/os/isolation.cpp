/*
 * Holds one process-wide flag, atomic so that threads may set and read it concurrently.
 */
#include "testkit/os/isolation.hpp"

#include <atomic>

namespace testkit {

namespace {

std::atomic<bool> isolated{false};

}  // namespace

void isolate_children(bool isolate) noexcept {
    isolated = isolate;
}

bool children_isolated() noexcept {
    return isolated;
}

}  // namespace testkit
