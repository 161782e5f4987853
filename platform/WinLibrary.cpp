/*
 * Emulates Win32 run-time library loading on top of dlopen, dlsym and dlclose. A name that matches
 * the builtinModules table, in any letter case and with or without a directory or ".dll", yields a
 * handle that is the address of that table entry, and GetProcAddress then searches its fixed
 * export table by exact name. Every other name goes to dlopen, and each handle it returns is
 * recorded in a mutex-guarded multiset. Apart from built-ins, GetProcAddress and FreeLibrary
 * accept only handles recorded there. GetModuleHandleA looks a module up without recording it or
 * keeping a reference.
 */
#include "platform/WinLibrary.h"

#include "platform/CryptInternal.h"
#include "platform/NCrypt.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <set>
#include <string>

namespace {

struct BuiltinExport {
    const char* name;
    FARPROC address;
};

// Each function pointer is stored as FARPROC, so a caller of GetProcAddress must cast the result
// back to the function's real signature before calling it.
template <typename Function>
FARPROC exported(Function* function)
{
    return reinterpret_cast<FARPROC>(function);
}

// The CNG key storage functions of this layer, as the module "ncrypt.dll" exports them.
const BuiltinExport ncryptExports[] = {
    {"NCryptOpenStorageProvider", exported(&NCryptOpenStorageProvider)},
    {"NCryptOpenKey", exported(&NCryptOpenKey)},
    {"NCryptCreatePersistedKey", exported(&NCryptCreatePersistedKey)},
    {"NCryptSetProperty", exported(&NCryptSetProperty)},
    {"NCryptFinalizeKey", exported(&NCryptFinalizeKey)},
    {"NCryptDeleteKey", exported(&NCryptDeleteKey)},
    {"NCryptSignHash", exported(&NCryptSignHash)},
    {"NCryptFreeObject", exported(&NCryptFreeObject)},
};

struct BuiltinModule {
    const char* fileName;  // lower case, without ".dll"
    const BuiltinExport* exports;
    std::size_t count;
};

// Handles of built-in modules are the addresses of these entries.
const BuiltinModule builtinModules[] = {
    {"ncrypt", ncryptExports, std::size(ncryptExports)},
};

// A built-in handle is recognised by address equality with one of the builtinModules entries, so
// no separate handle table is kept.
const BuiltinModule* builtinByHandle(HMODULE module)
{
    for (const BuiltinModule& candidate : builtinModules)
        if (reinterpret_cast<const void*>(&candidate) == static_cast<const void*>(module)) return &candidate;
    return nullptr;
}

// "C:\Windows\System32\NCRYPT.DLL" and "ncrypt" both name the built-in "ncrypt".
const BuiltinModule* builtinByName(const std::string& fileName)
{
    // find_last_of gives npos when there is no separator, and npos + 1 wraps to 0, so the whole
    // name is kept. Example: "C:\Windows\System32\NCRYPT.DLL" becomes "NCRYPT.DLL", then
    // "ncrypt.dll", then "ncrypt".
    std::string base = fileName.substr(fileName.find_last_of("/\\") + 1);
    std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The size test keeps a bare ".dll" from being cut down to an empty name.
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".dll") == 0) base.resize(base.size() - 4);
    for (const BuiltinModule& candidate : builtinModules)
        if (base == candidate.fileName) return &candidate;
    return nullptr;
}

// Modules from dlopen, so that FreeLibrary can tell them from stray pointers.
std::mutex openedMutex;
// A multiset, because dlopen returns the same handle each time one library is loaded. Each load
// adds an entry and each FreeLibrary removes one, in step with dlopen's reference count.
std::multiset<void*> opened;

}  // namespace

HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE, DWORD)
{
    QETH_FAULT_POINT("LoadLibraryA", nullptr);
    if (fileName == nullptr || *fileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Built-ins are tried before dlopen, so the layer's functions answer even when a library of
    // that name exists on disk.
    if (const BuiltinModule* builtin = builtinByName(fileName))
        return reinterpret_cast<HMODULE>(const_cast<BuiltinModule*>(builtin));
    // The reserved handle and the flags are ignored. RTLD_NOW resolves every symbol at load time,
    // so an unresolved symbol fails here. RTLD_LOCAL keeps the library's symbols out of global
    // resolution.
    void* handle = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard lock(openedMutex);
    opened.insert(handle);
    return static_cast<HMODULE>(handle);
}

HMODULE LoadLibraryA(LPCSTR fileName) { return LoadLibraryExA(fileName, nullptr, 0); }

FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    QETH_FAULT_POINT("GetProcAddress", nullptr);
    if (module == nullptr || procName == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (const BuiltinModule* builtin = builtinByHandle(module)) {
        for (std::size_t i = 0; i < builtin->count; ++i)
            if (std::strcmp(builtin->exports[i].name, procName) == 0) return builtin->exports[i].address;
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    {
        std::lock_guard lock(openedMutex);
        // Any pointer that LoadLibraryExA did not record fails with ERROR_INVALID_HANDLE before it
        // reaches dlsym, including a non-built-in handle from GetModuleHandleA.
        if (opened.find(module) == opened.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    void* symbol = ::dlsym(module, procName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module)
{
    // Built-in handles hold no reference, so freeing one succeeds and changes nothing.
    if (module != nullptr && builtinByHandle(module) != nullptr) return TRUE;
    std::lock_guard lock(openedMutex);
    const auto found = opened.find(module);
    if (module == nullptr || found == opened.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // erase(iterator) removes a single entry even when the handle was loaded several times, so one
    // dlclose matches one LoadLibrary.
    opened.erase(found);
    ::dlclose(module);
    return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR moduleName)
{
    if (moduleName == nullptr) {
        // The program's own handle; dlopen(NULL) takes no reference that would need releasing.
        static void* const program = ::dlopen(nullptr, RTLD_NOW);
        return static_cast<HMODULE>(program);
    }
    if (const BuiltinModule* builtin = builtinByName(moduleName))
        return reinterpret_cast<HMODULE>(const_cast<BuiltinModule*>(builtin));
    // With RTLD_NOLOAD, dlopen returns a handle only for a library that is already loaded, and it
    // loads nothing.
    void* handle = ::dlopen(moduleName, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // RTLD_NOLOAD counted a reference; GetModuleHandle takes none.
    ::dlclose(handle);
    return static_cast<HMODULE>(handle);
}
