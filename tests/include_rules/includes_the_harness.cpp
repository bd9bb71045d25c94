// Not compiled: the input of a test that checks that the build refuses an include from the
// operating-system layer into the harness.
#include <string>

#include "testkit/harness/harness.hpp"
#include "testkit/os/env.hpp"
