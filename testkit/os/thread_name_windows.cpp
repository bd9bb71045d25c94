#include <string>

#include "testkit/os/os_string.hpp"
#include "testkit/os/thread_name.hpp"
#include "testkit/os/utf8.hpp"
#include "testkit/os/windows.hpp"

namespace testkit {

namespace {

// SetThreadDescription and GetThreadDescription came with Windows 10 1607, and older MinGW
// headers lack them, so they are looked up at run time (kernelbase.dll first, where Windows
// and Wine define them).
template <class Function>
Function* lookup(const char* name) {
    for (const wchar_t* module : {L"kernelbase.dll", L"kernel32.dll"}) {
        if (const HMODULE handle = ::GetModuleHandleW(module)) {
            if (const FARPROC address = ::GetProcAddress(handle, name)) {
                return reinterpret_cast<Function*>(reinterpret_cast<void*>(address));
            }
        }
    }
    return nullptr;
}

using set_description = HRESULT WINAPI(HANDLE, PCWSTR);
using get_description = HRESULT WINAPI(HANDLE, PWSTR*);

}  // namespace

// A thread description is a counted string of up to 32767 UTF-16 units; only Linux has the
// 15-byte limit, so names are not cut for it here.
std::size_t thread_name_limit() noexcept {
    return 32767;
}

bool set_current_thread_name(std::string_view name) noexcept {
    static set_description* const set = lookup<set_description>("SetThreadDescription");
    if (set == nullptr) {
        return false;
    }
    try {
        const os_string wide = to_os_string(truncate_utf8(name, thread_name_limit()));
        return SUCCEEDED(set(::GetCurrentThread(), wide.c_str()));
    } catch (...) {
        return false;
    }
}

std::string current_thread_name() {
    static get_description* const get = lookup<get_description>("GetThreadDescription");
    wchar_t* description = nullptr;
    if (get == nullptr || FAILED(get(::GetCurrentThread(), &description))) {
        return {};
    }
    std::string name = to_utf8_lossy(description);
    ::LocalFree(description);
    return name;
}

}  // namespace testkit
