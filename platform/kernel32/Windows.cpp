#include "platform/kernel32/Windows.h"

#include "platform/Platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

using Qeth::Platform::isPrivateDirectory;

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;

// The per-user temporary directory: XDG_RUNTIME_DIR (private by definition), else TMPDIR, else
// /tmp/qeth-<uid>, created 0700 and refused when it is not ours and private.
bool userTempDirectory(std::string& out)
{
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            out = value;
            return true;
        }
    }
    const std::string dir = "/tmp/qeth-" + std::to_string(::geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(Qeth::Platform::win32ErrorFromErrno(errno));
        return false;
    }
    if (!isPrivateDirectory(dir)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    out = dir;
    return true;
}
}  // namespace

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD code) { lastError = code; }

DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer)
{
    std::string path;
    if (!userTempDirectory(path)) return 0;
    if (path.back() != '/') path += '/';
    // Like Windows: the length without the NUL on success, the size needed when too small.
    if (buffer == nullptr || path.size() + 1 > bufferLength) return static_cast<DWORD>(path.size() + 1);
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

DWORD GetFileAttributesA(LPCSTR path)
{
    struct stat info {};
    if (path == nullptr || ::stat(path, &info) != 0) {
        SetLastError(Qeth::Platform::win32ErrorFromErrno(path == nullptr ? EINVAL : errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES)
{
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::mkdir(path, 0700) != 0) {
        // A missing parent is a missing path, as Windows reports it for directories.
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Qeth::Platform::win32ErrorFromErrno(errno));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

BOOL IsWow64Process(HANDLE process, PBOOL wow64)
{
    if (wow64 == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the running process can be asked about; it is a native 64-bit process.
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *wow64 = FALSE;
    return TRUE;
}

int _setmode(int, int) { return _O_BINARY; }

int _fileno(FILE* stream) { return ::fileno(stream); }

int _dup(int fd) { return ::dup(fd); }

int _dup2(int fd, int target) { return ::dup2(fd, target); }

int _close(int fd) { return ::close(fd); }

errno_t fopen_s(FILE** stream, const char* fileName, const char* mode)
{
    if (stream == nullptr || fileName == nullptr || mode == nullptr) return EINVAL;
    const bool nullDevice = ::strcasecmp(fileName, "nul") == 0 || ::strcasecmp(fileName, "nul:") == 0;
    *stream = std::fopen(nullDevice ? "/dev/null" : fileName, mode);
    return *stream != nullptr ? 0 : errno;
}
