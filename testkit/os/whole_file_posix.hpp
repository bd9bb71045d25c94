#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "testkit/os/handle.hpp"
#include "testkit/os/retry_posix.hpp"

namespace testkit::detail {

// Reads the whole of the small file `name` in the directory `dir` (or, with AT_FDCWD, at the path
// `name`) into `text`, from its start: the files of /proc and of cgroup v2, which may be longer
// than one read returns. False when it cannot be opened or read.
inline bool read_whole_file(int dir, const char* name, std::string& text) {
    text.clear();
    const unique_handle file(
        retry_on_eintr([&] { return ::openat(dir, name, O_RDONLY | O_CLOEXEC); }));
    if (!file) {
        return false;
    }
    char chunk[4096];
    while (true) {
        const ssize_t n = retry_on_eintr([&] { return ::read(file.get(), chunk, sizeof chunk); });
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace testkit::detail
