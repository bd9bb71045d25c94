// A library to preload (LD_PRELOAD) that makes every waitpid(2) of the process wait 20 ms before
// it asks the system: it widens the moment between a run's forgetting of its child and its
// collecting of the child's status, where another thread's sweep of orphans could take the
// status away, so that a test sees that this never happens.

#include <dlfcn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

namespace {

using waitpid_function = pid_t (*)(pid_t, int*, int);

waitpid_function real_waitpid() {
    static const auto real = reinterpret_cast<waitpid_function>(dlsym(RTLD_NEXT, "waitpid"));
    return real;
}

}  // namespace

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
    const timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    return real_waitpid()(pid, status, options);
}
