#pragma once

#include "testkit/os/containment.hpp"

// What the ending of leftovers did to the system, for the tests that see how little a child that
// left nothing costs: testkit counts each kind of operation (see `counted_operation`), and only
// the tests read the counts.
namespace testkit::detail {

// Defined in testkit/os/containment.cpp.
unsigned long operations_counted(counted_operation operation) noexcept;

}  // namespace testkit::detail
