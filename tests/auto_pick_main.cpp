#include "testkit/harness/harness.hpp"
#include "tests/auto_pick_integration.hpp"

int main(int argc, char** argv) {
    return testkit::test_main_static(auto_pick::test_registry(), argc, argv);
}
