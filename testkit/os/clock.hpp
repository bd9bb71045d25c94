#pragma once

// `local_time` is declared in system.hpp, with the other small facilities of the system; this
// name is kept for the sources that still include it by it.
#include "testkit/os/system.hpp"
