#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/os/env.hpp"
#include "testkit/os/error.hpp"
#include "testkit/os/process_platform.hpp"
#include "testkit/os/windows.hpp"

namespace testkit {

namespace detail {

namespace {

// Serialises process creation: the child's pipe ends are inheritable from their creation until
// the parent closes its copies, and no other start may pick them up meanwhile.
std::mutex& spawn_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Appends `arg` quoted by the rules that the C run time and CommandLineToArgvW parse by
// (Microsoft, "Parsing C Command-Line Arguments"; "Everyone quotes command line arguments the
// wrong way"): an argument that is empty or holds a blank, tab or quote is quoted; inside the
// quotes, backslashes are literal except before a quote, where 2n+1 stand for n backslashes and
// a literal quote, and before the closing quote, where 2n stand for n.
void append_quoted(os_string& line, os_string_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == os_string_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The program name is parsed by other rules (up to the next quote, no escapes), so it is only
// put between quotes.
os_string command_line(const spawn_request& request) {
    os_string line = L"\"" + request.program + L"\"";
    for (const os_string& arg : request.args) {
        line += L' ';
        append_quoted(line, arg);
    }
    return line;
}

// A sorted UTF-16 block of NAME=VALUE entries, each ended by NUL, with one more NUL at the end.
// Windows wants the names sorted without regard to case, in ordinal order.
os_string environment_block(std::vector<os_string> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const os_string& a, const os_string& b) {
        const os_string_view name_a = env::entry_name(a);
        const os_string_view name_b = env::entry_name(b);
        return ::CompareStringOrdinal(name_a.data(), static_cast<int>(name_a.size()), name_b.data(),
                                      static_cast<int>(name_b.size()), TRUE) == CSTR_LESS_THAN;
    });
    os_string block;
    for (const os_string& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

std::pair<unique_handle, unique_handle> make_pipe() {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) {
        throw_last_os_error("cannot create a pipe");
    }
    return {unique_handle(read_end), unique_handle(write_end)};
}

void make_inheritable(const unique_handle& end) {
    if (!::SetHandleInformation(end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        throw_last_os_error("cannot prepare the child's standard streams");
    }
}

// The attribute list that names the only handles the child inherits.
class handle_list {
  public:
    explicit handle_list(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<char[]>(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            throw_last_os_error("cannot prepare the child's inherited handles");
        }
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
            const int code = last_os_error_code();
            ::DeleteProcThreadAttributeList(list_);
            throw os_error("cannot prepare the child's inherited handles", code);
        }
    }
    ~handle_list() { ::DeleteProcThreadAttributeList(list_); }
    handle_list(const handle_list&) = delete;
    handle_list& operator=(const handle_list&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

  private:
    std::vector<HANDLE> handles_;
    std::unique_ptr<char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A new job object that kills every process still in it when its last handle closes, so that
// what a child started cannot outlive this process even where this process ends before it could
// end them itself (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, which needs the extended limits;
// Microsoft, "JOBOBJECT_BASIC_LIMIT_INFORMATION structure"). The handle is not inheritable, so
// no child can keep the job alive by holding it (CreateJobObjectW, lpJobAttributes).
unique_handle make_job() {
    unique_handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        throw_last_os_error("cannot create a job object for the child");
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        throw_last_os_error("cannot set the limits of the child's job object");
    }
    return job;
}

}  // namespace

std::ptrdiff_t read_some(native_handle pipe, char* buffer, std::size_t size) noexcept {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
    if (!::ReadFile(pipe, buffer, chunk, &n, nullptr)) {
        // The writer closing its end is how the end of a pipe shows.
        return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<std::ptrdiff_t>(n);
}

bool await_readable(native_handle) noexcept {
    // An anonymous pipe cannot be waited on (Microsoft, "Anonymous Pipe Operations": anonymous
    // pipes do not support overlapped reads); the read waits itself.
    return false;
}

bool reads_await_data() noexcept {
    return false;
}

bool writers_gone(native_handle pipe) noexcept {
    // Once its writers have gone, a pipe that holds nothing more fails the peek with
    // ERROR_BROKEN_PIPE, as a read would (Microsoft, "PeekNamedPipe function"); while bytes are
    // left, the peek succeeds and cannot tell.
    DWORD available = 0;
    return !::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) &&
           ::GetLastError() == ERROR_BROKEN_PIPE;
}

std::size_t bytes_unread(native_handle pipe) noexcept {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
        return 0;
    }
    return available;
}

bool write_all(native_handle pipe, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 20));
        // ERROR_NO_DATA or ERROR_BROKEN_PIPE: the child has gone or closed its input.
        if (!::WriteFile(pipe, bytes.data(), chunk, &written, nullptr)) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

void kill_tree(const child_identity& child) noexcept {
    // The job holds the child and every process started below it, which cannot leave it since
    // its limits allow no breakaway (Microsoft, "Job Objects": "Managing Processes in Jobs"), and
    // terminating it ends the jobs nested in it too (Microsoft, "TerminateJobObject function"). It
    // may hold nothing any more; then this does nothing.
    if (child.job != invalid_handle) {
        ::TerminateJobObject(child.job, 1);
    }
    // The child itself in any case: it has no job where none could be given to it. The process
    // handle keeps the process object, so this never reaches another process.
    ::TerminateProcess(child.process, 1);
}

namespace {

// Whether `path` is the system's console host, conhost.exe, in any letter case.
bool is_console_host(std::string_view path) {
    constexpr std::string_view name = "\\conhost.exe";
    return path.size() >= name.size() &&
           std::equal(name.begin(), name.end(),
                      path.end() - static_cast<std::ptrdiff_t>(name.size()), [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

}  // namespace

void stop_tree(const child_identity&) noexcept {}

ended_processes describe_tree(const child_identity& child) {
    // The job's processes, by id; the child itself has ended and is no longer among them
    // (Microsoft, "JOBOBJECT_BASIC_PROCESS_ID_LIST"). A list that does not fit is counted, and
    // only what fits is named. The console host that the system started for the child's console
    // (CREATE_NO_WINDOW still makes one) is the system's, not something the child left: it ends
    // with the last process attached to that console, and is neither named nor counted.
    ended_processes ended;
    if (child.job == invalid_handle) {
        return ended;
    }
    constexpr DWORD listed_limit = 64;
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST head;
        ULONG_PTR more[listed_limit - 1];
    } list{};
    list.head.NumberOfAssignedProcesses = listed_limit;
    if (!::QueryInformationJobObject(child.job, JobObjectBasicProcessIdList, &list, sizeof list,
                                     nullptr) &&
        ::GetLastError() != ERROR_MORE_DATA) {
        return ended;
    }
    const DWORD named = std::min(list.head.NumberOfProcessIdsInList, listed_limit);
    for (DWORD i = 0; i < named; ++i) {
        const auto id = static_cast<DWORD>(list.head.ProcessIdList[i]);
        std::string path;
        if (const unique_handle process(
                ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
            process) {
            wchar_t image[MAX_PATH];
            DWORD size = MAX_PATH;
            if (::QueryFullProcessImageNameW(process.get(), 0, image, &size)) {
                path = to_utf8_lossy(os_string_view(image, size));
            }
        }
        if (is_console_host(path)) {
            continue;
        }
        ended.add({std::to_string(id), path});
    }
    ended.count += list.head.NumberOfAssignedProcesses - named;
    return ended;
}

std::optional<int> await_exit(native_process process) {
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
        throw_last_os_error("cannot wait for the child process");
    }
    return std::nullopt;
}

exit_status reap(native_process process) {
    const unique_handle owned(process);
    // Only after the wait: before it, 259 would mean STILL_ACTIVE.
    DWORD code = 0;
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process, &code)) {
        throw_last_os_error("cannot collect the exit code of the child process");
    }
    return exit_status::from_code(code);
}

namespace {

standard_pipes make_standard_pipes() {
    auto [stdin_read, stdin_write] = make_pipe();
    auto [stdout_read, stdout_write] = make_pipe();
    auto [stderr_read, stderr_write] = make_pipe();
    return {std::move(stdin_read),   std::move(stdin_write), std::move(stdout_read),
            std::move(stdout_write), std::move(stderr_read), std::move(stderr_write)};
}

// Creates the child suspended, with the child's ends of `pipes` as its standard streams, and
// closes the parent's copies of those ends.
PROCESS_INFORMATION create_suspended(const spawn_request& request, standard_pipes& pipes) {
    os_string line = command_line(request);
    os_string environment = environment_block(request.environment);
    // Without an application name CreateProcessW searches the program's directory, the current
    // directory, the system directories and PATH, and appends ".exe"; with one it starts exactly
    // that file, a relative path from the current directory (CreateProcessW, lpApplicationName).
    const wchar_t* application = request.search_path ? nullptr : request.program.c_str();

    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = pipes.stdin_read.get();
    startup.StartupInfo.hStdOutput = pipes.stdout_write.get();
    startup.StartupInfo.hStdError = pipes.stderr_write.get();

    PROCESS_INFORMATION info = {};
    std::lock_guard lock(spawn_mutex());
    // Only the child's three ends become inheritable, and the handle list keeps every other
    // inheritable handle of the process out of the child ("Programmatically controlling which
    // handles are inherited by new processes in Win32", The Old New Thing).
    for (const unique_handle* end : {&pipes.stdin_read, &pipes.stdout_write, &pipes.stderr_write}) {
        make_inheritable(*end);
    }
    const handle_list inherited(
        {pipes.stdin_read.get(), pipes.stdout_write.get(), pipes.stderr_write.get()});
    startup.lpAttributeList = inherited.get();
    // lpCommandLine must be writable memory.
    if (!::CreateProcessW(application, line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                              CREATE_NO_WINDOW | CREATE_SUSPENDED,
                          environment.data(),
                          request.working_directory ? request.working_directory->c_str() : nullptr,
                          &startup.StartupInfo, &info)) {
        throw_last_os_error("cannot start " + quote(to_utf8_lossy(request.program)));
    }
    // The parent's copies of the child's ends close right away: until they do, the readers would
    // never see ERROR_BROKEN_PIPE.
    pipes.stdin_read.reset();
    pipes.stdout_write.reset();
    pipes.stderr_write.reset();
    return info;
}

// Puts the suspended child in `job`, or lets it run without one where it cannot be put there.
//
// The child is put in its job while it is suspended: a process joins the job of the process that
// starts it only if that one is in the job already (Microsoft, "Job Objects", "Managing Processes
// in Jobs"), so whatever the child started before would escape. The job is new and empty, so this
// works also when this process is in a job already, since Windows 8 nests jobs; before Windows 8
// a process in a job (one that the Task Scheduler, "Run as" or a CI service started) cannot join
// another, and the call fails with ERROR_ACCESS_DENIED (Microsoft, "AssignProcessToJobObject
// function"). Failing the start there would fail every hook of every run on such a machine, so
// the child then runs without a job of its own instead: `kill_tree` can end only the child
// itself, and what the child leaves running may outlive it, as before children were put in jobs.
void place_in_job(unique_handle& job, const unique_handle& process) noexcept {
    if (!::AssignProcessToJobObject(job.get(), process.get())) {
        job.reset();
    }
}

// Lets the suspended child run. A child that never ran must not stay behind suspended, in a job
// or not: it is terminated when its first thread cannot be resumed.
void resume(const unique_handle& process, const unique_handle& thread, const os_string& program) {
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const int code = last_os_error_code();
        ::TerminateProcess(process.get(), 1);
        throw os_error("cannot resume the first thread of " + quote(to_utf8_lossy(program)), code);
    }
}

}  // namespace

spawned_child spawn(const spawn_request& request) {
    // Before the child, so that a failure here leaves no process behind.
    unique_handle job = make_job();
    standard_pipes pipes = make_standard_pipes();
    const PROCESS_INFORMATION info = create_suspended(request, pipes);
    unique_handle process(info.hProcess);
    const unique_handle thread(info.hThread);
    place_in_job(job, process);
    resume(process, thread, request.program);
    return {process.release(),
            false,
            std::move(job),
            false,
            std::move(pipes.stdin_write),
            std::move(pipes.stdout_read),
            std::move(pipes.stderr_read)};
}

}  // namespace detail

}  // namespace testkit
