// A library to preload (LD_PRELOAD) that makes memory run out as the process lists its own
// children: on a thread that has just opened /proc/<its own id>/task, where the sweep of orphans
// begins its listing, the next allocation by `operator new` fails with std::bad_alloc, once. So a
// test sees what a run says when it cannot list what its hooks left, without starving anything
// else of the process.

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using opendir_function = DIR* (*)(const char*);

opendir_function real_opendir() {
    static const auto real = reinterpret_cast<opendir_function>(dlsym(RTLD_NEXT, "opendir"));
    return real;
}

// Whether the next allocation on this thread fails.
thread_local bool starved = false;

}  // namespace

extern "C" DIR* opendir(const char* path) {
    char own_tasks[64];
    std::snprintf(own_tasks, sizeof own_tasks, "/proc/%ld/task", static_cast<long>(getpid()));
    if (std::strcmp(path, own_tasks) == 0) {
        starved = true;
    }
    return real_opendir()(path);
}

// The other forms of `operator new` and every `operator delete` are the standard library's, which
// come to this one or to malloc and free, as this one does.
void* operator new(std::size_t size) {
    if (starved) {
        starved = false;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size != 0 ? size : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}
