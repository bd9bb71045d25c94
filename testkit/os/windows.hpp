#pragma once

// The Windows headers, with the declarations this layer needs: Vista or later for
// `PROC_THREAD_ATTRIBUTE_HANDLE_LIST`, and without the macros `min` and `max`.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
