/*
 * Runs a child process with its standard streams on pipes and collects what it writes and how it
 * ended, all on the calling thread. `spawn_with_pipes` starts the child and hands our pipe ends to
 * `pump`, whose poll loop feeds the input, empties the outputs and then reaps the child. The run
 * functions differ in the callback that reads an output and in whether standard output is a pipe
 * at all. The rest builds a child's environment and writes a captured buffer out behind a prefix.
 */
#include "bench/floor_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace bench {

namespace {

// The pointers borrow from `strings`, which must outlive them unchanged. The closing null is how
// `posix_spawn` finds the end of both arrays.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const std::string& s : strings) {
        result.push_back(const_cast<char*>(s.c_str()));
    }
    result.push_back(nullptr);
    return result;
}

// A child with its three standard streams on pipes; our ends are `input`, `out` and `err`. When
// its standard output goes to /dev/null, `out` is -1.
struct spawned {
    pid_t pid;
    int input;
    int out;
    int err;
};

spawned spawn_with_pipes(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                         bool out_to_null = false) {
    int in_pipe[2], out_pipe[2] = {-1, -1}, err_pipe[2];
    // Close-on-exec keeps the child from inheriting our ends, such as the write end of its own
    // input, which would hold off its end of file. The copies that dup2 makes on 0, 1 and 2 do not
    // carry the flag.
    if (::pipe2(in_pipe, O_CLOEXEC) || (!out_to_null && ::pipe2(out_pipe, O_CLOEXEC)) ||
        ::pipe2(err_pipe, O_CLOEXEC)) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    if (out_to_null) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid;
    std::vector<char*> args = pointers(argv);
    std::vector<char*> env = pointers(envp);
    // `args[0]` is taken as a path; PATH is not searched.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
        throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    // Our copies of the write ends must go: while one stays open, the reads in `pump` never reach
    // end of file.
    if (!out_to_null) {
        ::close(out_pipe[1]);
    }
    ::close(err_pipe[1]);
    // Non-blocking input, so one loop can feed the input and drain both outputs.
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    return {pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

// Feeds the input and drains both outputs on one thread; `drain(i, fd)` reads from output `i`
// (0 standard output, 1 standard error) and returns what `read` returned.
template <typename Drain>
floor_result pump(spawned child, const std::string& input, Drain drain) {
    std::size_t written = 0;
    if (input.empty()) {
        ::close(child.input);
        child.input = -1;
    }
    floor_result result;
    int outputs[2] = {child.out, child.err};
    // With standard output on /dev/null, `child.out` is -1, so only standard error has to end.
    // `poll` skips negative descriptors, which is also how a finished stream leaves the loop.
    int open_outputs = child.out >= 0 ? 2 : 1;
    while (open_outputs > 0 || child.input >= 0) {
        pollfd fds[3] = {
            {outputs[0], POLLIN, 0}, {outputs[1], POLLIN, 0}, {child.input, POLLOUT, 0}};
        ::poll(fds, 3, -1);
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come without POLLIN once the writer is gone and the pipe is empty; the
            // read must still happen, since its 0 is what closes the stream.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                const ssize_t n = drain(i, fds[i].fd);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    outputs[i] = -1;
                    --open_outputs;
                } else {
                    (i == 0 ? result.out_bytes : result.err_bytes) += static_cast<std::size_t>(n);
                }
            }
        }
        if (child.input >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(child.input, input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            // Feeding ends with the last byte or the first failed write. Closing the pipe is what
            // gives the child its end of input.
            if (n < 0 || written == input.size()) {
                ::close(child.input);
                child.input = -1;
            }
        }
    }
    // The child is reaped only after both outputs have ended; waiting earlier could hang on a
    // child blocked on a full pipe.
    int status = 0;
    rusage usage{};
    ::wait4(child.pid, &status, 0, &usage);
    // This is the raw wait status, not an exit code: a child that exits with 1 gives 256 here.
    result.status = status;
    result.child_max_rss_kib = usage.ru_maxrss;
    return result;
}

}  // namespace

floor_result floor_run(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                       const std::string& input, bool keep, std::string* out, std::string* err) {
    // One buffer serves both streams and every call, so calls must not overlap on two threads.
    static char buffer[1 << 16];
    return pump(spawn_with_pipes(argv, envp), input, [&](int i, int fd) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        std::string* keep_in = i == 0 ? out : err;
        // Kept bytes are appended, so a string that already has text keeps it. A null string drops
        // its stream even when `keep` is set.
        if (n > 0 && keep && keep_in != nullptr) {
            keep_in->append(buffer, static_cast<std::size_t>(n));
        }
        return n;
    });
}

floor_result floor_run_out_to_null(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& envp, const std::string& input) {
    static char buffer[1 << 16];
    return pump(spawn_with_pipes(argv, envp, true), input,
                [&](int, int fd) { return ::read(fd, buffer, sizeof buffer); });
}

growing_buffer::~growing_buffer() {
    if (data_ != nullptr) {
        ::munmap(data_, capacity_);
    }
}

// The source is left without a mapping, so its destructor unmaps nothing.
growing_buffer::growing_buffer(growing_buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

char* growing_buffer::reserve(std::size_t wanted) {
    if (room() >= wanted) {
        return end();
    }
    // At least doubles, and starts at 1 MiB: with 1,000,000 bytes used of 1,048,576, a request for
    // 65,536 gives 2,097,152. The mapping may move, so pointers from earlier `end()` or `data()`
    // calls are stale after growth.
    const std::size_t capacity = std::max({capacity_ * 2, size_ + wanted, std::size_t{1} << 20});
    void* grown = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) {
        throw std::runtime_error("mmap");
    }
    // The same hint as the runner's own buffers: without it, the first touch of each 4 KiB page
    // is most of what keeping the output costs on a virtual machine.
    ::madvise(grown, capacity, MADV_HUGEPAGE);
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return end();
}

kept_output floor_run_keep(const std::vector<std::string>& argv,
                           const std::vector<std::string>& envp, const std::string& input) {
    kept_output kept;
    kept.result = pump(spawn_with_pipes(argv, envp), input, [&](int i, int fd) {
        growing_buffer& buffer = i == 0 ? kept.out : kept.err;
        // Reserving first guarantees `read` a non-zero length; with no room it would return 0,
        // which `pump` takes for end of file.
        buffer.reserve(1 << 16);
        const ssize_t n = ::read(fd, buffer.end(), buffer.room());
        if (n > 0) {
            buffer.commit(static_cast<std::size_t>(n));
        }
        return n;
    });
    return kept;
}

bool write_report(int fd, std::string_view prefix, const growing_buffer& body) {
    iovec pieces[2] = {{const_cast<char*>(prefix.data()), prefix.size()},
                       {const_cast<char*>(body.data()), body.size()}};
    iovec* next = pieces;
    int left = 2;
    while (left > 0) {
        const ssize_t n = ::writev(fd, next, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Steps past what the kernel took: whole pieces first, then into the piece it stopped in.
        auto taken = static_cast<std::size_t>(n);
        // With a 60-byte prefix and a 1000-byte body, a write that takes 100 skips the prefix and
        // leaves 960 bytes from offset 40 of the body. The `>=` also steps over empty pieces, so
        // an empty body ends the loop.
        while (left > 0 && taken >= next->iov_len) {
            taken -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + taken;
            next->iov_len -= taken;
        }
    }
    return true;
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& removed) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // An entry without `=` counts as a name in full.
        const std::string name = text.substr(0, text.find('='));
        bool drop = false;
        for (const auto& [key, value] : set) {
            drop = drop || key == name;
        }
        for (const std::string& key : removed) {
            drop = drop || key == name;
        }
        if (!drop) {
            env.push_back(text);
        }
    }
    // Added after the filtering, so a name in both `set` and `removed` ends up set.
    for (const auto& [key, value] : set) {
        env.push_back(key + "=" + value);
    }
    return env;
}

}  // namespace bench
