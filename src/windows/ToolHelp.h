#pragma once

// The process-snapshot functions: the system's own on Windows, the library's /proc layer
// elsewhere. Both are used through the same names, so the strategy has one source.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// <tlhelp32.h> needs the types of <windows.h> first.
#include <tlhelp32.h>
#include <wchar.h>

#if defined(_WIN64)
static_assert(sizeof(PROCESSENTRY32W) == 568, "PROCESSENTRY32W must have its 64-bit layout");
#else
static_assert(sizeof(PROCESSENTRY32W) == 556, "PROCESSENTRY32W must have its 32-bit layout");
#endif
#else
#include "toolhelp.h"
#endif
