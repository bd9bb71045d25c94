#include "testkit/harness/harness.hpp"
#include "tests/auto_pick/constants.hpp"
#include "tests/auto_pick_integration.hpp"

namespace {

// The built executables that the tests run, for the environment section of --help.
constexpr std::string_view located_targets[] = {auto_pick::TOLV_TARGET};

}  // namespace

int main(int argc, char** argv) {
    return testkit::test_main_static(auto_pick::test_registry(), argc, argv, located_targets);
}
