// Run-time libraries: LoadLibrary/GetProcAddress/FreeLibrary over dlopen/dlsym/dlclose.
//
// Some Windows system libraries are implemented inside this layer ("built-in modules", such as
// "ncrypt.dll"): loading one of those by its file name (any letter case, with or without ".dll")
// answers a handle whose exports are the layer's own functions. Any other name is handed to dlopen.
#pragma once

#include "platform/Windows.h"

struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using HINSTANCE = HMODULE;
using FARPROC = void (*)();

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x8;

HMODULE LoadLibraryA(LPCSTR fileName);
HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE reserved, DWORD flags);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
// A module already in the process, without taking a reference: null names the program itself;
// a name that is not loaded fails with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleA(LPCSTR moduleName);
