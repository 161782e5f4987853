/*
 * Implements the Win32 calls the host needs on top of POSIX: a per-thread last error, the
 * temporary path, file attributes, directory creation, and thin C runtime wrappers. Under
 * Qeth::Platform it adds an errno-to-Win32 error map and the per-user data area.
 * privateDataDirectories checks that each folder, from dataRoot down to a target, is a directory
 * owned by the effective user that neither group nor others can write. It records the first
 * refused folder in thread-local state, which refusedDataFolder returns. readDataFile runs that
 * check on a file's folder before it opens the file, and readTableFile parses what readDataFile
 * returns.
 */
#include "platform/Windows.h"

#include "platform/Platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

using Qeth::Platform::isPrivateDirectory;

namespace {
// Both values are thread_local, as Win32 keeps its last error: each thread sees only its own error
// code and its own refused folder.
thread_local DWORD lastError = ERROR_SUCCESS;
thread_local std::string refusedFolder;

bool isPrivate(const struct stat& info)
{
    // Read and search bits for group and others are allowed; only write bits are refused. Example:
    // a folder with mode 0755 passes, and one with 0775 or 0757 fails.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The per-user temporary directory: XDG_RUNTIME_DIR (private by definition), else TMPDIR, else
// /tmp/qeth-<uid>, created 0700 and refused when it is not ours and private.
bool userTempDirectory(std::string& out)
{
    // A value taken from the environment is returned as it is, without being created or checked.
    // Only the /tmp fallback below is made and judged.
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            out = value;
            return true;
        }
    }
    const std::string dir = "/tmp/qeth-" + std::to_string(::geteuid());
    // EEXIST is accepted because the folder persists across runs. The privacy check that follows
    // decides whether an existing folder may be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(Qeth::Platform::win32ErrorFromErrno(errno));
        return false;
    }
    // The check uses lstat, so a symbolic link placed at this path is not a directory and is
    // refused.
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
    // On failure the result is 0, with the error already set by userTempDirectory.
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
    // stat follows symbolic links. A null path is reported as ERROR_INVALID_PARAMETER by way of
    // EINVAL.
    if (path == nullptr || ::stat(path, &info) != 0) {
        SetLastError(Qeth::Platform::win32ErrorFromErrno(path == nullptr ? EINVAL : errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    // Only two attribute values are reported, so anything that is not a directory, such as a
    // device or a socket, comes back as FILE_ATTRIBUTE_NORMAL.
    return S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES)
{
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The mode is 0700 whatever the attributes say, and the process umask can only remove bits
    // from it.
    if (::mkdir(path, 0700) != 0) {
        // A missing parent is a missing path, as Windows reports it for directories.
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Qeth::Platform::win32ErrorFromErrno(errno));
        return FALSE;
    }
    // On success the last error is set back to ERROR_SUCCESS.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// IsWow64Process compares against this value, so it is the only process handle that call accepts.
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

// Both arguments are ignored, and the result always reports binary as the previous mode.
int _setmode(int, int) { return _O_BINARY; }

int _fileno(FILE* stream) { return ::fileno(stream); }

int _dup(int fd) { return ::dup(fd); }

int _dup2(int fd, int target) { return ::dup2(fd, target); }

int _close(int fd) { return ::close(fd); }

errno_t fopen_s(FILE** stream, const char* fileName, const char* mode)
{
    if (stream == nullptr || fileName == nullptr || mode == nullptr) return EINVAL;
    // "nul" and "nul:" are matched in any letter case and opened as /dev/null. Every other name
    // reaches fopen unchanged.
    const bool nullDevice = ::strcasecmp(fileName, "nul") == 0 || ::strcasecmp(fileName, "nul:") == 0;
    *stream = std::fopen(nullDevice ? "/dev/null" : fileName, mode);
    // When fopen fails, *stream is null and the result is fopen's errno.
    return *stream != nullptr ? 0 : errno;
}

namespace Qeth::Platform {

// Any errno not listed becomes ERROR_GEN_FAILURE. ENOENT maps to ERROR_FILE_NOT_FOUND here, and
// CreateDirectoryA replaces that with ERROR_PATH_NOT_FOUND itself.
DWORD win32ErrorFromErrno(int error)
{
    switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    default: return ERROR_GEN_FAILURE;
    }
}

// Order of precedence: QETH_PLATFORM_ROOT used as it is, then XDG_DATA_HOME plus "/qeth", then
// HOME plus "/.local/share/qeth". With no HOME the result is "/.local/share/qeth", the same as
// with an empty HOME. Trailing slashes are trimmed, except that a lone "/" is kept: "/data//"
// becomes "/data".
std::string dataRoot()
{
    std::string root;
    if (const char* given = std::getenv("QETH_PLATFORM_ROOT"); given != nullptr && *given != '\0')
        root = given;
    else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0')
        root = std::string(xdg) + "/qeth";
    else if (const char* home = std::getenv("HOME"); home != nullptr)
        root = std::string(home) + "/.local/share/qeth";
    else
        root = "/.local/share/qeth";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::string operatingSystemName()
{
    struct utsname names {};
    // If uname fails, the name falls back to "Linux".
    return ::uname(&names) == 0 ? names.sysname : "Linux";
}

bool isPrivateDirectory(const std::string& path)
{
    struct stat info {};
    // lstat does not follow a final symbolic link, so a link to a private folder fails the
    // directory test.
    return ::lstat(path.c_str(), &info) == 0 && isPrivate(info);
}

bool privateDataDirectories(const std::string& path, bool create)
{
    refusedFolder.clear();
    const std::string root = dataRoot();
    // The path must be the root itself or lie below it at a '/' boundary. With root "/a/qeth", the
    // path "/a/qeth/x" passes, while "/a/qethx" fails because path[root.size()] is 'x'.
    if (path != root && (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')) {
        errno = EINVAL;
        return false;
    }
    // The search starts at index 1, which skips the leading slash, so "/" itself is never passed
    // to mkdir. The root is made by the loop below, not by this one.
    if (create) {
        // The root's parents are the user's business (a home folder is often open to reading):
        // made when missing, not judged.
        for (std::size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1))
            if (::mkdir(root.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // The root first, then every folder below it down to `path`.
    std::size_t end = root.size();
    // end starts at the root's length and moves to each following '/'. Example: with root "/r" and
    // path "/r/a/b", the loop checks "/r", then "/r/a", then "/r/a/b".
    for (;;) {
        const std::string folder = path.substr(0, end);
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0) {
            // A missing folder is not a refusal. Without create, the result is true with errno
            // ENOENT, so a caller's later open fails by itself. Any other lstat error gives false.
            if (errno != ENOENT || !create) return errno == ENOENT;
            // lstat runs again after mkdir, so the privacy test judges what actually stands there,
            // including a folder that another process created first (EEXIST).
            if ((::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) || ::lstat(folder.c_str(), &info) != 0)
                return false;
        }
        if (!isPrivate(info)) {
            // Only the first failing folder is recorded, counting from the root downward.
            refusedFolder = folder;
            errno = EACCES;
            return false;
        }
        // This also ends the loop in the first pass when path equals the root.
        if (end >= path.size()) return true;
        end = path.find('/', end + 1);
        if (end == std::string::npos) end = path.size();
    }
}

std::string refusedDataFolder() { return refusedFolder; }

bool readDataFile(const std::string& path, std::string& bytes)
{
    const auto slash = path.find_last_of('/');
    // The file's folders are checked but never created here. A path with no '/' is rejected.
    if (slash == std::string::npos || !privateDataDirectories(path.substr(0, slash), false)) return false;
    // O_NOFOLLOW refuses a symbolic link as the final name. O_NONBLOCK keeps the open of a FIFO
    // from blocking. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    // fstat runs on the open descriptor, so the checks apply to the very file that is then read.
    // It must be a regular file owned by the effective user.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EACCES;
        return false;
    }
    // bytes is cleared only after every check has passed, so an early failure leaves the caller's
    // buffer unchanged.
    bytes.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A read interrupted by a signal is retried instead of failing.
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

std::vector<std::pair<std::string, std::string>> readTableFile(const std::string& path)
{
    // trim removes spaces, tabs and carriage returns, so files with CRLF line ends parse the same
    // way.
    const auto trim = [](const std::string& text) {
        const auto begin = text.find_first_not_of(" \t\r");
        if (begin == std::string::npos) return std::string();
        return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
    };
    std::vector<std::pair<std::string, std::string>> entries;
    std::string text;
    if (!readDataFile(path, text)) return entries;
    std::istringstream in(text);
    std::string line;
    // The text is split at the first '=', so a value may contain '='. Example: "  key = a=b \r"
    // gives ("key", "a=b"). Lines that are blank, start with '#', lack '=', or have an empty name
    // or value are skipped. Duplicates are kept in file order. An unreadable file gives the same
    // empty result as an empty one.
    while (std::getline(in, line)) {
        const std::string content = trim(line);
        if (content.empty() || content.front() == '#') continue;
        const auto equals = content.find('=');
        if (equals == std::string::npos) continue;
        std::string name = trim(content.substr(0, equals));
        std::string value = trim(content.substr(equals + 1));
        if (!name.empty() && !value.empty()) entries.emplace_back(std::move(name), std::move(value));
    }
    return entries;
}

}  // namespace Qeth::Platform
