#pragma once

#include "testkit/os/error.hpp"
#include "testkit/os/process.hpp"

namespace support {

// Whether a child can be run as the unprivileged user `nobody` (uid and gid 65534) through
// `setpriv`, which tests of permission faults need when they run as root, whom permissions do not
// stop. A sandbox whose user namespace maps no such user (Bazel's linux-sandbox) refuses it.
// Checked once.
inline bool can_run_as_nobody() {
    static const bool can = [] {
        testkit::command probe = testkit::command::found_in_path("setpriv");
        probe.arg("--reuid=65534").arg("--regid=65534").arg("--clear-groups").arg("true");
        try {
            return probe.run().status.success();
        } catch (const testkit::error&) {
            return false;
        }
    }();
    return can;
}

}  // namespace support
