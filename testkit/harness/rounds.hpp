#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "testkit/harness/outcome.hpp"
#include "testkit/harness/table.hpp"

// Runs of the selection round after round (--repeat) and in a random order (--shuffle), for
// hunting a test that fails now and then: the order of a round, and the tally of every round's
// outcomes, which the reports read.
namespace testkit {

// The selection in the order that `seed` gives, the same for the same seed and selection on
// every platform: a Fisher-Yates shuffle drawn from std::mt19937_64, whose sequence the standard
// fixes, with an unbiased draw of our own (std::shuffle and the distributions are each
// library's own).
std::vector<const test_descriptor*> shuffled(std::span<const test_descriptor* const> selected,
                                             std::uint64_t seed);

// A seed from the system's source of randomness, for a shuffle that was given none.
std::uint64_t draw_seed();

// How one test ended over the rounds that ran.
struct test_tally {
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t other = 0;  // Ignored or interrupted.
};

// Every round's outcomes of a repeated run, in one place: each test's counts, and one outcome per
// test for the reports that show one (the console's failures, JUnit): the first failure's, whole,
// or else the latest.
class round_tally {
  public:
    explicit round_tally(std::size_t planned, bool until_fail) noexcept
        : planned_(planned), until_fail_(until_fail) {}

    // Takes in a round's record.
    void add_round(run_record round);

    // Whether another round is due: not all planned rounds ran, and under until-fail none failed.
    bool another_round_due() const noexcept;

    std::size_t planned() const noexcept { return planned_; }
    std::size_t rounds() const noexcept { return rounds_; }
    bool until_fail() const noexcept { return until_fail_; }
    bool any_failed() const noexcept { return any_failed_; }
    const std::map<const test_descriptor*, test_tally>& tests() const noexcept { return tests_; }
    const run_record& merged() const noexcept { return merged_; }
    run_record take_merged() && { return std::move(merged_); }

  private:
    std::size_t planned_;
    bool until_fail_;
    std::size_t rounds_ = 0;
    bool any_failed_ = false;
    std::map<const test_descriptor*, test_tally> tests_;
    run_record merged_;
};

}  // namespace testkit
