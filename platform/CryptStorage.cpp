/*
 * Maps the layer's storage areas to folders under the data root, turns names into text that is
 * safe as a file name, and does the file work the stores need. A write goes to a hidden temporary
 * file in the target's folder, which is filled, synced and then renamed over the target, so a
 * reader finds either the old bytes or the new ones. The folder is synced afterwards so that the
 * rename itself reaches the disk. Reads and removals are plain, directory listings come back
 * sorted by name, and failures are given as Windows codes mapped from errno.
 */
#include "platform/CryptStorage.h"

#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Qeth::Platform::Storage {
namespace {

std::string parentOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    // No slash gives "." (the working folder), and a slash only at index 0 gives "/", so "/a" has
    // the parent "/" and not an empty text.
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

void syncDirectory(const std::string& directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened is skipped: syncing only makes the entry change durable, and
    // its failure is never reported.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool writeAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A write interrupted by a signal is retried, and a partial write moves `done` forward and
        // loops, until every byte is written.
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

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
        // ASCII capitals are folded to lower case, so "Key" and "key" encode to the same name; the
        // characters kept are a-z, 0-9, '_' and '-'.
        const unsigned char lower = (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
        if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '_' || lower == '-') {
            out += static_cast<char>(lower);
        } else {
            // Every other byte, including each byte of a multi-byte UTF-8 character, becomes '%'
            // plus two upper-case hex digits, for example ' ' gives "%20" and '.' gives "%2E".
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
    if (makePrivateDirectories(path)) return true;
    // When makePrivateDirectories fails without setting errno, EACCES is reported, so the caller
    // never receives a success code with false.
    error = win32ErrorFromErrno(errno == 0 ? EACCES : errno);
    return false;
}

bool writeFileAtomic(const std::string& path, const std::string& bytes, DWORD& error)
{
    const std::string directory = parentOf(path);
    if (!makeDirectories(directory, error)) return false;
    // The part after the last slash; with no slash, npos + 1 wraps to 0 and the whole path is the
    // name.
    const std::string base = path.substr(path.find_last_of('/') + 1);
    std::string temporary = directory + "/." + base + ".tmp-XXXXXX";
    // mkostemp replaces the six X's in place with a unique suffix and creates the file
    // exclusively, so writers of the same target each get their own temporary file.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = win32ErrorFromErrno(errno);
        return false;
    }
    // The && chain stops at the first failure, and the fsync puts the bytes on disk before the
    // rename makes them visible under the real name.
    bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    // close may change errno, so the errno of the failed step is saved first.
    const int savedErrno = errno;
    if (::close(fd) != 0) written = false;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // After a good write the rename's errno is reported, otherwise the saved one, or EIO when
        // none was set; the temporary file is then unlinked so that no hidden file stays behind.
        error = win32ErrorFromErrno(written ? errno : (savedErrno == 0 ? EIO : savedErrno));
        ::unlink(temporary.c_str());
        return false;
    }
    syncDirectory(directory);
    return true;
}

bool removeFile(const std::string& path, DWORD& error)
{
    // A file that is already missing counts as removed, so removing it twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = win32ErrorFromErrno(errno);
        return false;
    }
    syncDirectory(parentOf(path));
    return true;
}

bool readFile(const std::string& path, std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open gives false with no Windows code; errno still holds the error from open.
    if (fd < 0) return false;
    // Cleared only once the file is open, so a missing file leaves `bytes` as it was.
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

bool directoryExists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> listDirectory(const std::string& path)
{
    std::vector<std::string> names;
    DIR* directory = ::opendir(path.c_str());
    // A folder that is missing or cannot be read gives the same empty list as an empty folder.
    if (directory == nullptr) return names;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(directory);
    // readdir returns names in no fixed order, so they are sorted byte-wise for a stable result.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace Qeth::Platform::Storage
