#include "testkit/harness/rounds.hpp"

#include <random>
#include <utility>

namespace testkit {

namespace {

// A number in [0, bound) from `engine`, each equally likely: draws that fall in the incomplete
// last stretch of the engine's range are drawn again.
std::uint64_t uniform_below(std::mt19937_64& engine, std::uint64_t bound) {
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    while (true) {
        const std::uint64_t draw = engine();
        if (draw < limit) {
            return draw % bound;
        }
    }
}

}  // namespace

std::vector<const test_descriptor*> shuffled(std::span<const test_descriptor* const> selected,
                                             std::uint64_t seed) {
    std::vector<const test_descriptor*> order(selected.begin(), selected.end());
    std::mt19937_64 engine(seed);
    for (std::size_t i = order.size(); i > 1; --i) {
        std::swap(order[i - 1], order[uniform_below(engine, i)]);
    }
    return order;
}

std::uint64_t draw_seed() {
    std::random_device source;
    return (static_cast<std::uint64_t>(source()) << 32) ^ source();
}

void round_tally::add_round(run_record round) {
    ++rounds_;
    for (auto& [test, result] : std::move(round).take()) {
        test_tally& counts = tests_[test];
        counts.passed += result.verdict == verdict::passed ? 1 : 0;
        counts.failed += result.verdict == verdict::failed ? 1 : 0;
        counts.other +=
            result.verdict == verdict::ignored || result.verdict == verdict::interrupted ? 1 : 0;
        any_failed_ = any_failed_ || result.verdict == verdict::failed;
        // The first failure stays, whole: it is the one that a hunt for a flaky test is after.
        const outcome* kept = merged_.find(*test);
        if (kept == nullptr || kept->verdict != verdict::failed) {
            merged_.add(*test, std::move(result));
        }
    }
}

bool round_tally::another_round_due() const noexcept {
    return rounds_ < planned_ && !(until_fail_ && any_failed_);
}

}  // namespace testkit
