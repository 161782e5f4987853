#include "platform/kernel32/WinLibrary.h"

#include "platform/Internal.h"
#include "platform/kernel32/CodeFile.h"
#include "platform/kernel32/ElfDynamic.h"
#include "platform/ncrypt/NCrypt.h"
#include "platform/Platform.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct BuiltinExport {
    const char* name;
    FARPROC address;
};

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

const BuiltinModule* builtinByHandle(HMODULE module)
{
    for (const BuiltinModule& candidate : builtinModules)
        if (reinterpret_cast<const void*>(&candidate) == static_cast<const void*>(module)) return &candidate;
    return nullptr;
}

// "C:\Windows\System32\NCRYPT.DLL" and "ncrypt" both name the built-in "ncrypt".
const BuiltinModule* builtinByName(const std::string& fileName)
{
    std::string base = fileName.substr(fileName.find_last_of("/\\") + 1);
    std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".dll") == 0) base.resize(base.size() - 4);
    for (const BuiltinModule& candidate : builtinModules)
        if (base == candidate.fileName) return &candidate;
    return nullptr;
}

// Modules from dlopen, so that FreeLibrary can tell them from stray pointers.
std::mutex openedMutex;
std::multiset<void*> opened;

// The handle of a library just loaded, as a module that FreeLibrary knows; a library that did not
// load (no such file, or one lacking a library or symbol it needs) is a missing module.
HMODULE openedModule(void* handle)
{
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard lock(openedMutex);
    opened.insert(handle);
    return static_cast<HMODULE>(handle);
}

// dlopen of a path or a name for the system's search.
HMODULE openLibrary(const std::string& file) { return openedModule(::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)); }

// Windows paths compare without regard to letter case, with "/" and a backslash alike.
std::string windowsPathKey(const std::string& path)
{
    std::string key = path;
    for (char& c : key) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

bool isLoadableObject(const std::string& path)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool loadable = Qeth::Platform::isLoadableElf(descriptor);
    ::close(descriptor);
    return loadable;
}

// Loads the library file at a local path.
HMODULE loadFile(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_MOD_NOT_FOUND
                                                          : Qeth::Platform::win32ErrorFromErrno(errno));
        return nullptr;
    }
    if (!S_ISREG(info.st_mode) || !isLoadableObject(path)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    return openLibrary(path);
}

std::string programDirectory()
{
    std::array<char, 4096> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) return {};
    const std::string program(buffer.data(), static_cast<std::size_t>(length));
    return program.substr(0, program.find_last_of('/'));
}

std::string currentDirectory()
{
    std::array<char, 4096> buffer{};
    return ::getcwd(buffer.data(), buffer.size()) != nullptr ? std::string(buffer.data()) : std::string();
}

// A bare file name: the program's directory, the current directory, then the system's search. The
// first file found decides.
HMODULE loadByName(const std::string& name)
{
    const std::string found = Qeth::Platform::findLibraryFile(name);
    return found.empty() ? openLibrary(name) : loadFile(found);
}

}  // namespace

namespace Qeth::Platform {

bool isWindowsPath(const std::string& path)
{
    const bool drive = path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
    return drive || path.find('\\') != std::string::npos;
}

std::string findLibraryFile(const std::string& name)
{
    for (const std::string& directory : {programDirectory(), currentDirectory()}) {
        if (directory.empty()) continue;
        const std::string candidate = (directory == "/" ? "" : directory) + "/" + name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return candidate;
    }
    return {};
}

HMODULE loadCodeFile(CodeFile& file)
{
    QETH_FAULT_POINT("LoadLibraryA", nullptr);
    if (!file.isOpen() || !file.isLibrary()) {
        SetLastError(file.isOpen() ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return openedModule(file.load(RTLD_NOW | RTLD_LOCAL));
}

std::string localModulePath(const std::string& path)
{
    if (!isWindowsPath(path)) return path;
    const std::string key = windowsPathKey(path);
    for (const auto& [windowsPath, localPath] : readTableFile(dataRoot() + "/modules.map"))
        if (windowsPathKey(windowsPath) == key) return localPath;
    return {};
}

}  // namespace Qeth::Platform

HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE, DWORD)
{
    QETH_FAULT_POINT("LoadLibraryA", nullptr);
    if (fileName == nullptr || *fileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (const BuiltinModule* builtin = builtinByName(fileName))
        return reinterpret_cast<HMODULE>(const_cast<BuiltinModule*>(builtin));
    const std::string path = Qeth::Platform::localModulePath(fileName);
    if (path.empty()) {
        // A Windows module that this machine has no counterpart for: not installed.
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return path.find('/') == std::string::npos ? loadByName(path) : loadFile(path);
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
    if (module != nullptr && builtinByHandle(module) != nullptr) return TRUE;
    std::lock_guard lock(openedMutex);
    const auto found = opened.find(module);
    if (module == nullptr || found == opened.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    opened.erase(found);
    ::dlclose(module);
    Qeth::Platform::releaseUnloadedCodeFiles();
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
    void* handle = ::dlopen(moduleName, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // RTLD_NOLOAD counted a reference; GetModuleHandle takes none.
    ::dlclose(handle);
    return static_cast<HMODULE>(handle);
}
