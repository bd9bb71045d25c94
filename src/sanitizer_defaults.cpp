// The sanitizers' own defaults for a sanitized tolv, linked into it only when the build is
// sanitized (TOLV_SANITIZE). Each runtime calls its `__<name>_default_options` hook at start-up
// and reads the environment's options after it, so that a caller's ASAN_OPTIONS, UBSAN_OPTIONS or
// TSAN_OPTIONS still win, option by option (the sanitizers' "Flags" pages, "Run-time flags").
//
// Why: a sanitizer's report otherwise ends the process with an exit code (1 for AddressSanitizer
// and UndefinedBehaviorSanitizer, 66 for ThreadSanitizer), and a hook may decline a session by
// any exit code, so a memory error on a path where the hook declines would pass its test. With
// abort_on_error the report ends tolv by SIGABRT instead, which every test takes for a crash,
// whoever runs the binary and however: the presets, the scripts, or a sanitized tolv built
// elsewhere and named by TARGET_FILE_tolv. halt_on_error makes the first report the last, since
// a sanitized tolv is built to be tested, not to limp on.

extern "C" {

// Declared before they are defined, as any function with external linkage should be; the
// runtimes find them by name.
const char* __asan_default_options();
const char* __ubsan_default_options();
const char* __tsan_default_options();

const char* __asan_default_options() {
    return "abort_on_error=1:halt_on_error=1:detect_leaks=1";
}

const char* __ubsan_default_options() {
    return "abort_on_error=1:halt_on_error=1:print_stacktrace=1";
}

const char* __tsan_default_options() {
    return "abort_on_error=1:halt_on_error=1";
}

}  // extern "C"
