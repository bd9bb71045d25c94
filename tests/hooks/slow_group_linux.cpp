// A library to preload (LD_PRELOAD) that makes every openat(2) of a file named "cgroup.procs"
// wait 200 ms first: it widens the moment between the start of a hook and its arrival in its
// control group, had the hook been started first and moved into its group by a write to the
// group's cgroup.procs then, so that a test sees that what the hook forks at once is in its group
// all the same.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdarg>
#include <string_view>

namespace {

using openat_function = int (*)(int, const char*, int, ...);

openat_function real_openat() {
    static const auto real = reinterpret_cast<openat_function>(dlsym(RTLD_NEXT, "openat"));
    return real;
}

}  // namespace

extern "C" int openat(int directory, const char* path, int flags, ...) {
    // The mode is there only when the call may create the file (open(2)).
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (std::string_view(path) == "cgroup.procs") {
        const timespec pause{0, 200 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return real_openat()(directory, path, flags, mode);
}
