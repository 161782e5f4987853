#include "platform/crypt32/CryptStorage.h"

#include "platform/crypt32/CertInternal.h"
#include "platform/advapi32/KeyStore.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Qeth::Platform::Storage {
namespace {

std::string parentOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

void syncDirectory(const std::string& directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

DWORD errorFromErrno() { return win32ErrorFromErrno(errno == 0 ? EACCES : errno); }

// Removes the temporary files of writeFileAtomic from a folder and, `depth` levels down, from its
// private subfolders.
void sweepTemporaryFiles(const std::string& folder, int depth)
{
    for (const std::string& name : listDirectory(folder)) {
        // At the last level only a temporary file's name needs a closer look: a store folder holds
        // thousands of certificates, and every writer sweeps.
        const bool temporary = isTemporaryName(name);
        if (depth == 0 && !temporary) continue;
        const std::string path = folder + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && temporary)
            ::unlink(path.c_str());
        else if (depth > 0 && S_ISDIR(info.st_mode))
            sweepTemporaryFiles(path, depth - 1);
    }
}

// Set while this thread sweeps: the sweep's own removals do not join the writers again.
thread_local bool sweeping = false;

// Runs with the writers' lock held alone: no writer is alive, so whatever an unfinished write left
// is a dead writer's.
void recoverInterruptedWrites()
{
    sweeping = true;
    sweepTemporaryFiles(dataRoot(), 0);
    sweepTemporaryFiles(certStoresRoot(), 2);
    sweepTemporaryFiles(keysRoot(), 2);
    sweepTemporaryFiles(cngRoot(), 2);
    sweepTemporaryFiles(smartCardsRoot(), 0);
    // Properties without their certificate before the imports: an import's key is kept only for a
    // certificate that is there.
    Cert::removeLoneProperties();
    Keys::recoverContainers();
    sweeping = false;
}

}  // namespace

bool isTemporaryName(const std::string& name)
{
    constexpr std::size_t suffixLength = 11;  // ".tmp-XXXXXX"
    return name.size() > suffixLength + 1 && name.front() == '.' &&
           name.compare(name.size() - suffixLength, 5, ".tmp-") == 0 &&
           std::all_of(name.end() - 6, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

void joinWriters()
{
    if (sweeping) return;
    static std::mutex mutex;
    static std::string joinedRoot;
    static int lockFile = -1;
    const std::lock_guard guard(mutex);
    const std::string root = dataRoot();
    if (lockFile >= 0 && joinedRoot == root) return;
    if (lockFile >= 0) ::close(lockFile);
    lockFile = -1;
    if (!privateDataDirectories(root, true)) return;
    const int fd = ::open((root + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        recoverInterruptedWrites();
        // From exclusive to shared: another process may sweep in between, but nothing of this
        // one is written yet.
        while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {}
    } else {
        while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {}
    }
    lockFile = fd;
    joinedRoot = root;
}

std::string certStoresRoot() { return dataRoot() + "/certstores"; }
std::string keysRoot() { return dataRoot() + "/keys"; }
std::string cngRoot() { return dataRoot() + "/cng"; }
std::string smartCardsRoot() { return dataRoot() + "/smartcards"; }

std::string encodeName(const std::string& name)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const unsigned char lower = (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
        if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '_' || lower == '-') {
            out += static_cast<char>(lower);
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    // Room for the longest file name the layer puts beside it (".name.cer.tmp-XXXXXX").
    return out.size() > 200 ? std::string() : out;
}

bool makeDirectories(const std::string& path, DWORD& error)
{
    joinWriters();
    if (privateDataDirectories(path, true)) return true;
    error = errorFromErrno();
    return false;
}

Folder folderState(const std::string& path, DWORD& error)
{
    if (!privateDataDirectories(path, false)) {
        error = errorFromErrno();
        return Folder::Refused;
    }
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? Folder::Present : Folder::Missing;
}

bool writeFileAtomic(const std::string& path, const std::string& bytes, DWORD& error)
{
    const std::string directory = parentOf(path);
    if (!makeDirectories(directory, error)) return false;
    const std::string base = path.substr(path.find_last_of('/') + 1);
    std::string temporary = directory + "/." + base + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = win32ErrorFromErrno(errno);
        return false;
    }
    bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    if (::close(fd) != 0) written = false;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = win32ErrorFromErrno(written ? errno : (savedErrno == 0 ? EIO : savedErrno));
        ::unlink(temporary.c_str());
        return false;
    }
    syncDirectory(directory);
    return true;
}

bool removeFile(const std::string& path, DWORD& error)
{
    joinWriters();
    if (!privateDataDirectories(parentOf(path), false)) {
        error = errorFromErrno();
        return false;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = win32ErrorFromErrno(errno);
        return false;
    }
    syncDirectory(parentOf(path));
    return true;
}

bool readFile(const std::string& path, std::string& bytes) { return readDataFile(path, bytes); }

std::vector<std::string> listDirectory(const std::string& path)
{
    std::vector<std::string> names;
    if (!privateDataDirectories(path, false)) return names;
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) return names;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace Qeth::Platform::Storage
