// A hook with a memory or threading fault on the path where it declines: it reads the event,
// commits the fault that its build names (SANITIZER_FAULT), prints nothing and exits 1, as a
// declining hook may. Built only in sanitized builds, and with tolv's own sanitizer defaults
// linked in, so that it stands for a sanitized tolv with a planted fault: its test must fail
// with the sanitizer's report, not pass as a decline.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace {

// A heap use-after-free that AddressSanitizer reports: a byte of the event, read back from the
// buffer after it was freed. Read through a volatile pointer, so the compiler keeps the read.
int use_after_free(const std::string& event) {
    char* copy = new char[event.size() + 1];
    event.copy(copy, event.size());
    copy[event.size()] = '\0';
    char* volatile dangling = copy;
    delete[] copy;
    return dangling[0];
}

// An unsynchronised write from two threads to one counter, which ThreadSanitizer reports.
int data_race() {
    static int counter = 0;
    std::thread other([] {
        for (int i = 0; i < 1000; ++i) {
            counter = counter + 1;
        }
    });
    for (int i = 0; i < 1000; ++i) {
        counter = counter + 1;
    }
    other.join();
    return counter;
}

// A signed overflow that UndefinedBehaviorSanitizer reports; the operand comes from the event's
// length, so it is not known when compiling.
int signed_overflow(const std::string& event) {
    volatile int big = 2147483647 - 1 + static_cast<int>(event.size() > 0);
    return big + static_cast<int>(event.size());
}

}  // namespace

int main() {
    const std::string event((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
    const std::string fault = SANITIZER_FAULT;
    int sink = 0;
    if (fault == "use-after-free") {
        sink = use_after_free(event);
    } else if (fault == "data-race") {
        sink = data_race();
    } else if (fault == "signed-overflow") {
        sink = signed_overflow(event);
    } else {
        std::fprintf(stderr, "sanitizer_fault_hook: unknown fault %s\n", fault.c_str());
        return 2;
    }
    // The declining exit, which the fault must not reach unnoticed.
    std::fprintf(stderr, "declined (%d)\n", sink & 1);
    return 1;
}
