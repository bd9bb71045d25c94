// The least a C++ program can do: the start-up floor. The benchmark starts it without arguments;
// the one comparison of the argument count is all that answering --help costs it, and the text is
// written with the C library alone, so that the linker still leaves the C++ run time out.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 1) {
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(
            "Usage: empty_main\n\n"
            "The start-up floor of scripts/bench.sh: a C++ main that returns 0 and does nothing\n"
            "else. It takes no arguments.\n",
            stdout);
        return 0;
    }
    std::fprintf(stderr, "empty_main: unknown argument '%s'; try --help\n", argv[1]);
    return 2;
}
