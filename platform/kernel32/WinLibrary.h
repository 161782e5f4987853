// Run-time libraries: LoadLibrary/GetProcAddress/FreeLibrary over dlopen/dlsym/dlclose.
//
// Some Windows system libraries are implemented inside this layer ("built-in modules", such as
// "ncrypt.dll"): loading one of those by its file name (any letter case, with or without ".dll")
// answers a handle whose exports are the layer's own functions.
//
// Other names are found as Windows finds the libraries a program loads:
// - a Windows path (a drive letter such as "C:/Windows/System32/x.dll", or any backslash) names the
//   local library that the module map <data root>/modules.map gives for it, one line per module:
//       C:\Windows\System32\vendorpkcs11.dll = /usr/lib/vendor/libvendorpkcs11.so
//   (Windows paths compared without regard to letter case, "/" and "\" alike; "#" starts a comment
//   line). An unmapped Windows path fails like a driver that is not installed;
// - a bare file name (no "/" or "\") is looked for in the program's own directory, then in the
//   current directory, then by the system's library search;
// - any other path is a local path and is loaded as it is.
// Failures: ERROR_MOD_NOT_FOUND when no such file exists (or a library it needs is missing),
// ERROR_BAD_EXE_FORMAT when the file is not a shared library of this machine.
#pragma once

#include "platform/kernel32/Windows.h"

#include <string>

struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using HINSTANCE = HMODULE;
using FARPROC = void (*)();

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x8;

HMODULE LoadLibraryA(LPCSTR fileName);
// The flags change nothing here: the search is the one described above.
HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE reserved, DWORD flags);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
// A module already in the process, without taking a reference: null names the program itself;
// a name that is not loaded fails with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleA(LPCSTR moduleName);

namespace Qeth::Platform {

// A drive letter followed by ":" at the start, or a backslash anywhere.
bool isWindowsPath(const std::string& path);

// The local file behind a module path, for callers that test whether a module is installed before
// they load it: a Windows path gives the module map's local path ("" when the map has none); any
// other path is answered unchanged. Loading the answer is what LoadLibraryA does with the path.
std::string localModulePath(const std::string& path);

class CodeFile;

// Loads the library of an open, checked file of code (CodeFile.h), after the libraries it needs from
// its own folders (opened and checked with it), each by its real path where only root and the user
// can change that path, else through its descriptor: the code that runs is the files that were
// checked, whatever others have done to the paths since. The layer takes the descriptors over and
// keeps each one used open as long as its library stays loaded (FreeLibrary closes them once the dynamic loader has really unloaded the library and
// what it needed); a failed load closes them. Failures as LoadLibraryExA: ERROR_BAD_EXE_FORMAT when
// the file is not a shared library of this machine, ERROR_MOD_NOT_FOUND when it does not load.
HMODULE loadCodeFile(CodeFile& file);

// The file that LoadLibraryA loads for a bare file name when it finds one in the program's
// directory or in the current directory (in that order); "" when only the system's search is left.
std::string findLibraryFile(const std::string& name);

}  // namespace Qeth::Platform
