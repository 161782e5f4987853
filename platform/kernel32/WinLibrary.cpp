#include "platform/kernel32/WinLibrary.h"

#include "platform/Internal.h"
#include "platform/kernel32/CodeFile.h"
#include "platform/ncrypt/NCrypt.h"
#include "platform/Platform.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <map>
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
// The descriptors that modules loaded through "/proc/self/fd/N" were opened by: the dynamic loader
// knows each module by that name for as long as it stays loaded, so the descriptor must not be
// closed (and its number used for another file) before then.
std::multimap<void*, int> descriptorsOf;

// After the last FreeLibrary of a module: closes its descriptors once the dynamic loader has
// really unloaded it (a library marked not to be unloaded, or one that something else in the
// process still holds, keeps them).
void releaseDescriptors(void* module)
{
    const auto [first, last] = descriptorsOf.equal_range(module);
    if (first == last || opened.count(module) != 0) return;
    const std::string name = "/proc/self/fd/" + std::to_string(first->second);
    if (void* still = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        ::dlclose(still);
        return;
    }
    for (auto entry = first; entry != last; ++entry) ::close(entry->second);
    descriptorsOf.erase(first, last);
}

// dlopen of a path or a name for the system's search; a library that does not load (no such
// file, or one lacking a library or symbol it needs) is a missing module.
HMODULE openLibrary(const std::string& file)
{
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard lock(openedMutex);
    opened.insert(handle);
    return static_cast<HMODULE>(handle);
}

// Windows paths compare without regard to letter case, with "/" and a backslash alike.
std::string windowsPathKey(const std::string& path)
{
    std::string key = path;
    for (char& c : key) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// What identifies an ELF shared object that this process can load: class, data encoding and
// machine as in the program's own header, and the type of a shared object.
struct ElfKind {
    unsigned char elfClass = 0;
    unsigned char encoding = 0;
    std::uint16_t type = 0;
    std::uint16_t machine = 0;
};

bool readElfKind(const std::string& path, ElfKind& kind)
{
    std::array<unsigned char, EI_NIDENT + 4> header{};  // e_ident, e_type, e_machine
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return false;
    if (std::memcmp(header.data(), ELFMAG, SELFMAG) != 0) return false;
    kind.elfClass = header[EI_CLASS];
    kind.encoding = header[EI_DATA];
    // In the file's byte order, which is the program's whenever the encodings agree.
    std::memcpy(&kind.type, header.data() + EI_NIDENT, sizeof kind.type);
    std::memcpy(&kind.machine, header.data() + EI_NIDENT + 2, sizeof kind.machine);
    return true;
}

bool isLoadableObject(const std::string& path)
{
    static const ElfKind own = [] {
        ElfKind kind;
        readElfKind("/proc/self/exe", kind);
        return kind;
    }();
    ElfKind kind;
    return readElfKind(path, kind) && kind.elfClass == own.elfClass && kind.encoding == own.encoding &&
           kind.machine == own.machine && kind.type == ET_DYN;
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
    const std::string name = file.loaderName();
    if (!file.isOpen() || !isLoadableObject(name)) {
        SetLastError(file.isOpen() ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    HMODULE module = openLibrary(name);
    if (module == nullptr) return nullptr;
    std::lock_guard lock(openedMutex);
    descriptorsOf.emplace(module, file.release());
    return module;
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
    releaseDescriptors(module);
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
