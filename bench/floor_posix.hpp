#pragma once

// The leanest way we know to run a child with its three streams on pipes and capture both
// outputs: posix_spawn and one poll loop on the calling thread. It is the floor that the
// benchmarks hold our own run-and-capture against.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

struct floor_result {
    int status = 0;
    std::size_t out_bytes = 0;
    std::size_t err_bytes = 0;
    long child_max_rss_kib = 0;  // the child's peak resident memory
};

// Runs `argv` with `envp`, writes `input` to its standard input and closes it, and reads both
// outputs to their end, keeping them when `keep` is set and dropping them otherwise.
floor_result floor_run(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                       const std::string& input, bool keep, std::string* out = nullptr,
                       std::string* err = nullptr);

// Runs `argv` as `floor_run` does, but with its standard output opened on /dev/null by the spawn
// itself, so that a comparison of two programs whose output goes nowhere starts no shell; only
// standard error is read, and dropped.
floor_result floor_run_out_to_null(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& envp, const std::string& input);

// A buffer that grows by `mremap`, so that growing never copies: the kernel moves the pages.
class growing_buffer {
  public:
    growing_buffer() = default;
    ~growing_buffer();
    growing_buffer(growing_buffer&& other) noexcept;
    growing_buffer& operator=(growing_buffer&&) = delete;

    // Room for at least `wanted` more bytes at `end()`.
    char* reserve(std::size_t wanted);
    void commit(std::size_t n) { size_ += n; }
    char* end() const { return data_ + size_; }
    std::size_t room() const { return capacity_ - size_; }
    std::size_t size() const { return size_; }
    const char* data() const { return data_; }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

struct kept_output {
    floor_result result;
    growing_buffer out;
    growing_buffer err;
};

// The floor that keeps: the leanest run that keeps both outputs whole. One thread, one `poll`
// loop, and each read goes straight into the stream's buffer, grown with `mremap`, never copied.
kept_output floor_run_keep(const std::vector<std::string>& argv,
                           const std::vector<std::string>& envp, const std::string& input);

// Writes `prefix` and then all of `body` to `fd` with one `writev`, and again with the rest only
// when the kernel took part of it (a signal, or a full disk). Returns false when a write failed.
bool write_report(int fd, std::string_view prefix, const growing_buffer& body);

// This process's environment with `set` set (NAME, VALUE) and `removed` removed, as `NAME=VALUE`
// entries for a child.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& removed);

}  // namespace bench
