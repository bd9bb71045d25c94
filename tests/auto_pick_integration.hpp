#pragma once

#include <span>

#include "testkit/harness/table.hpp"

namespace auto_pick {

// The four tests of the hook, in the order in which they are declared.
void emits_auto_pick_on_clean_startup();
void rejects_thessa_wrapper_agent_type();
void rejects_silently_when_handoff_child();
void coexists_with_orvane_reorientation_on_clear();

// The static table of those tests, sorted by name.
std::span<const testkit::test_descriptor> test_registry() noexcept;

}  // namespace auto_pick
