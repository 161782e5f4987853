/*
 * Holds the layer's POSIX helpers: mapping errno to Windows codes, the per-user data root, looping
 * reads and writes, and the checks that decide whether a folder or file under the data root can be
 * trusted. A folder passes when it is a real directory owned by the effective user that nobody
 * else may write to; group write is allowed only for the user's private group, worked out once per
 * user from the account databases. privateDataDirectories walks from the root down to a path and
 * records, per thread, the folder it refused. readDataFile, DataFolder and readTableFile read only
 * files that this walk has vouched for.
 */
#include "platform/Platform.h"

#include "platform/Internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {
// Per thread, so one thread's check cannot replace the folder another thread is about to report;
// each call of privateDataDirectories clears it first.
thread_local std::string refusedFolder;

// Calls `read(buffer, size)`, one of the reentrant account-database readers, with a buffer that
// grows while it answers ERANGE; whether it found the entry.
template <typename Read>
bool readAccountEntry(std::vector<char>& buffer, Read read)
{
    // Starts at 4096 bytes and doubles while the reader answers ERANGE, up to 1 << 24 bytes;
    // needing more, or any other error, gives false.
    for (buffer.resize(4096); buffer.size() <= (std::size_t{1} << 24); buffer.resize(buffer.size() * 2)) {
        const int error = read(buffer.data(), buffer.size());
        if (error != ERANGE) return error == 0;
    }
    return false;
}

// The primary group of `user`'s account when nobody else belongs to it: no other user listed as its
// member and no other account with it as primary group (a user-private group, as useradd makes
// them). None when the accounts cannot be read.
std::optional<gid_t> privateGroupOf(uid_t user)
{
    std::vector<char> accountText;
    passwd account{};
    passwd* accountFound = nullptr;
    if (!readAccountEntry(accountText,
                          [&](char* buffer, std::size_t size) {
                              return ::getpwuid_r(user, &account, buffer, size, &accountFound);
                          }) ||
        accountFound == nullptr)
        return std::nullopt;
    std::vector<char> groupText;
    group primary{};
    group* groupFound = nullptr;
    if (!readAccountEntry(groupText,
                          [&](char* buffer, std::size_t size) {
                              return ::getgrgid_r(account.pw_gid, &primary, buffer, size, &groupFound);
                          }) ||
        groupFound == nullptr)
        return std::nullopt;
    // Any member other than the user means the group is shared; the user listed in their own group
    // is allowed.
    for (char** member = primary.gr_mem; *member != nullptr; ++member)
        if (std::strcmp(*member, account.pw_name) != 0) return std::nullopt;
    bool alone = true;
    ::setpwent();
    // Scans every account: another account with the same primary group makes the group shared.
    while (const passwd* other = ::getpwent())
        if (other->pw_gid == account.pw_gid && other->pw_uid != user) alone = false;
    ::endpwent();
    return alone ? std::optional<gid_t>(account.pw_gid) : std::nullopt;
}

// Whether `owner` is the running user's private group (privateGroupOf). The account databases are
// read once per process and user, and only when a group-writable entry is judged.
bool isUsersPrivateGroup(gid_t owner)
{
    static std::mutex mutex;
    static std::optional<uid_t> judgedFor;
    static std::optional<gid_t> privateGroup;
    const std::lock_guard lock(mutex);
    const uid_t user = ::geteuid();
    // Recomputed when the effective user changes, so the cached answer belongs to the user running
    // now.
    if (judgedFor != user) {
        privateGroup = privateGroupOf(user);
        judgedFor = user;
    }
    // Without a private group (nullopt) no gid compares equal, so group write counts as write by
    // others.
    return privateGroup == owner;
}

// Whether a user other than the owner may write to the entry: others may, or its group may and the
// group is not the running user's private group.
bool othersMayWrite(const struct stat& info)
{
    if ((info.st_mode & S_IWOTH) != 0) return true;
    // Example: mode 0770 with the user's private group passes, but 0770 with a shared group, or
    // any mode with 0002 set, does not.
    return (info.st_mode & S_IWGRP) != 0 && !isUsersPrivateGroup(info.st_gid);
}

bool isPrivate(const struct stat& info)
{
    // Only directories pass, so a regular file is never judged private here.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && !othersMayWrite(info);
}
}  // namespace

namespace Qeth::Platform {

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
    // Any errno that is not listed, for example ENOSPC, becomes a general failure.
    default: return ERROR_GEN_FAILURE;
    }
}

std::string dataRoot()
{
    std::string root;
    // An empty QETH_PLATFORM_ROOT or XDG_DATA_HOME counts as unset, but an empty HOME is used and
    // gives "/.local/share/qeth"; trailing slashes are then removed, except for a lone "/".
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

bool writeAll(int descriptor, const void* bytes, std::size_t count)
{
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t written = ::write(descriptor, next, count);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        // A write of zero bytes would loop forever, so it fails with EIO.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        next += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool readAllAt(int descriptor, void* bytes, std::size_t count, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t read = ::pread(descriptor, static_cast<char*>(bytes) + done, count - done,
                                     static_cast<off_t>(offset + done));
        if (read < 0 && errno == EINTR) continue;
        // A zero read means the file ended before `count` bytes, which fails without this function
        // setting errno.
        if (read <= 0) return false;
        done += static_cast<std::size_t>(read);
    }
    return true;
}

std::string operatingSystemName()
{
    struct utsname names {};
    // When uname fails, "Linux" is returned.
    return ::uname(&names) == 0 ? names.sysname : "Linux";
}

bool isPrivateDirectory(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && isPrivate(info);
}

std::string unsafeForCode(const struct stat& info)
{
    // Ownership is checked first, so a file of another user that is also world-writable is
    // reported as owned by another user.
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return "owned by another user";
    if (othersMayWrite(info)) return "writable by group or others";
    return {};
}

int openPrivateFolder(int parent, const std::string& name, bool create)
{
    // Names that could leave `parent`, or reach below one of its folders, are refused.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    // An existing entry is not an error: it is opened and judged like a new folder, so one made
    // beforehand must still be private.
    if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        // A link (ELOOP) or something else than a directory in the folder's place is refused.
        if (errno == ELOOP || errno == ENOTDIR) errno = EACCES;
        return -1;
    }
    struct stat info {};
    // The check uses fstat on the open descriptor, so the folder judged is the same one that is
    // returned.
    if (::fstat(folder, &info) != 0 || !isPrivate(info)) {
        ::close(folder);
        errno = EACCES;
        return -1;
    }
    return folder;
}

bool privateDataDirectories(const std::string& path, bool create)
{
    refusedFolder.clear();
    const std::string root = dataRoot();
    // Only the root itself or root + "/" + more passes: with root "/r", "/r" and "/r/keys" pass
    // but "/rx/keys" and "/" fail.
    if (path != root && (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')) {
        errno = EINVAL;
        return false;
    }
    // Each prefix that ends before a slash is made, starting from the first folder after the
    // leading "/"; the root itself is left to the walk below, which judges it.
    if (create) {
        // The root's parents are the user's business (a home folder is often open to reading):
        // made when missing, not judged.
        for (std::size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1))
            if (::mkdir(root.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // The root first, then every folder below it down to `path`.
    std::size_t end = root.size();
    // With root "/r" and path "/r/a/b", the folders "/r", "/r/a" and "/r/a/b" are checked in that
    // order.
    for (;;) {
        const std::string folder = path.substr(0, end);
        struct stat info {};
        // lstat judges a symbolic link as itself, and since a link is not a directory it fails
        // isPrivate.
        if (::lstat(folder.c_str(), &info) != 0) {
            // Without `create`, a missing folder ends the walk with true; any other lstat error
            // gives false with its errno.
            if (errno != ENOENT || !create) return errno == ENOENT;
            // The folder is stat-ed again after mkdir, so one made by someone else in the meantime
            // is still judged.
            if ((::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) || ::lstat(folder.c_str(), &info) != 0)
                return false;
        }
        if (!isPrivate(info)) {
            refusedFolder = folder;
            errno = EACCES;
            return false;
        }
        if (end >= path.size()) return true;
        end = path.find('/', end + 1);
        if (end == std::string::npos) end = path.size();
    }
}

std::string refusedDataFolder() { return refusedFolder; }

namespace {

// Reads the opened file when it is a regular file of the user's own (`user`); closes it.
bool readOwnFile(int fd, uid_t user, std::string& bytes)
{
    // A failed open is passed on with its own errno.
    if (fd < 0) return false;
    struct stat info {};
    // Type and owner are checked on the open descriptor, so the file that is read is the one that
    // was checked.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != user) {
        ::close(fd);
        errno = EACCES;
        return false;
    }
    bytes.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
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

// O_NOFOLLOW refuses a link as the final name, O_NONBLOCK keeps the open of a FIFO from blocking
// before fstat refuses it, and O_NOCTTY keeps a terminal from becoming the controlling one.
constexpr int readFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

}  // namespace

bool readDataFile(const std::string& path, std::string& bytes)
{
    const auto slash = path.find_last_of('/');
    // A path without a slash is refused; only the folders above the file are walked, and nothing
    // is created.
    if (slash == std::string::npos || !privateDataDirectories(path.substr(0, slash), false)) return false;
    return readOwnFile(::open(path.c_str(), readFlags), ::geteuid(), bytes);
}

DataFolder::DataFolder(const std::string& path)
{
    if (!privateDataDirectories(path, false)) return;
    // A missing folder passes the walk, so this open fails, `folder` stays -1 and usable() gives
    // false.
    folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    struct stat info {};
    // Checked again on the descriptor, since the path could have changed between the walk and the
    // open.
    if (folder >= 0 && (::fstat(folder, &info) != 0 || !isPrivate(info))) {
        ::close(folder);
        folder = -1;
        errno = EACCES;
    }
    user = ::geteuid();
}

DataFolder::~DataFolder()
{
    if (folder >= 0) ::close(folder);
}

bool DataFolder::read(const std::string& name, std::string& bytes) const
{
    // A name with '/' could reach another folder, so it is refused like an empty name.
    if (folder < 0 || name.empty() || name.find('/') != std::string::npos) return false;
    return readOwnFile(::openat(folder, name.c_str(), readFlags), user, bytes);
}

std::string trimBlanks(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    // For example "  a b \t" gives "a b", and a text made only of blanks gives "".
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

std::vector<std::pair<std::string, std::string>> readTableFile(const std::string& path)
{
    std::vector<std::pair<std::string, std::string>> entries;
    std::string text;
    if (!readDataFile(path, text)) return entries;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::string content = trimBlanks(line);
        if (content.empty() || content.front() == '#') continue;
        const auto equals = content.find('=');
        if (equals == std::string::npos) continue;
        std::string name = trimBlanks(content.substr(0, equals));
        std::string value = trimBlanks(content.substr(equals + 1));
        // "name =" and "= value" are dropped, while "a = b = c" gives the name "a" and the value
        // "b = c".
        if (!name.empty() && !value.empty()) entries.emplace_back(std::move(name), std::move(value));
    }
    return entries;
}

}  // namespace Qeth::Platform
