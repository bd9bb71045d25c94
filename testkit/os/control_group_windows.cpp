/*
 * Answers the control group interface with constants: `make` yields an object without a directory,
 * which tests false, and the operations on it make no system call.
 */
#include <string>
#include <utility>

#include "testkit/os/containment.hpp"
#include "testkit/os/control_group.hpp"

// Windows has no control groups: the job object that holds each child does their work there.
namespace testkit {

bool control_groups_work() noexcept {
    return false;
}

namespace detail {

control_group control_group::make() noexcept {
    return {};
}

bool control_group::enter(native_process) noexcept {
    return false;
}

control_group::control_group(unique_handle directory, std::string name) noexcept
    : directory_(std::move(directory)), name_(std::move(name)) {}

// The three flags need no moving, since nothing here sets them and they stay false.
control_group::control_group(control_group&& other) noexcept
    : directory_(std::move(other.directory_)), name_(std::move(other.name_)) {}

control_group& control_group::operator=(control_group&& other) noexcept {
    directory_ = std::move(other.directory_);
    name_ = std::move(other.name_);
    return *this;
}

control_group::~control_group() = default;

bool control_group::freeze(const leftover_deadline&) noexcept {
    return false;
}

// True because no group means nothing to wait for; `tally` gets no entry and `found_empty()` stays
// false, so this result alone does not show that the child left nothing.
bool control_group::end_all(const leftover_deadline&, leftover_tally&) noexcept {
    return true;
}

void kill_control_group(native_handle) noexcept {}

}  // namespace detail

}  // namespace testkit
