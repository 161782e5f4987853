#include "platform/kernel32/CodeFile.h"

#include "platform/Platform.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int value = -1) : value(value) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void reset(int next = -1)
    {
        if (value >= 0) ::close(value);
        value = next;
    }
    int get() const { return value; }

private:
    int value;
};

// Why code must not be loaded from below a folder: unsafeForCode, except that a sticky folder may
// be writable by others (the next entry is judged in its turn).
std::string unsafeFolder(const struct stat& info)
{
    std::string unsafe = Qeth::Platform::unsafeForCode(info);
    if (!unsafe.empty() && (info.st_uid == 0 || info.st_uid == ::geteuid()) && (info.st_mode & S_ISVTX) != 0) unsafe.clear();
    return unsafe;
}

std::string descriptorName(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

}  // namespace

namespace Qeth::Platform {

std::string resolvedPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

CodeFile::CodeFile(const std::string& path) : path_(path) { open(path); }

void CodeFile::open(const std::string& path)
{
    std::vector<std::string> names;
    for (std::size_t begin = 1; begin <= path.size();) {
        const std::size_t end = std::min(path.find('/', begin), path.size());
        if (end > begin) names.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    // Only a path as realpath gives it: absolute, no "." or "..", no repeated or trailing "/".
    std::string joined;
    bool plain = !names.empty();
    for (const std::string& name : names) {
        plain = plain && name != "." && name != "..";
        joined += "/" + name;
    }
    plain = plain && joined == path;
    if (!plain) {
        error_ = EINVAL;
        return;
    }

    Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked = "/";
    for (std::size_t i = 0;; ++i) {
        struct stat info {};
        if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0) {
            error_ = errno;
            return;
        }
        if (const std::string unsafe = unsafeFolder(info); !unsafe.empty()) return refuse("its folder " + walked + " is " + unsafe);
        const std::string entry = (walked == "/" ? "" : walked) + "/" + names[i];
        if (i + 1 == names.size()) break;
        const int next = ::openat(folder.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int error = errno;
            // A link where a folder was (put there after the path was resolved) is never followed.
            struct stat link {};
            if (error == ENOTDIR && ::fstatat(folder.get(), names[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(link.st_mode))
                return refuse("its folder " + entry + " is a symbolic link");
            error_ = error;
            return;
        }
        folder.reset(next);
        walked = entry;
    }

    // The file itself, opened without following a link and without reading it yet (a device or a
    // pipe in its place must not be opened for reading).
    const std::string& name = names.back();
    Descriptor file(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
        error_ = errno;
        return;
    }
    if (S_ISLNK(info.st_mode)) return refuse(path + " is a symbolic link");
    if (!S_ISREG(info.st_mode)) return refuse(path + " is not a regular file");
    if (const std::string unsafe = unsafeForCode(info); !unsafe.empty()) return refuse(path + " is " + unsafe);
    // The same file, opened for reading through the descriptor: no path is looked up again.
    descriptor_ = ::open(descriptorName(file.get()).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0) {
        error_ = errno;
        return;
    }
    std::array<char, 4096> named{};
    const ssize_t length = ::readlink(loaderName().c_str(), named.data(), named.size());
    if (length <= 0 || std::string(named.data(), static_cast<std::size_t>(length)) != path)
        return refuse(path + " is no longer the file at that path");
}

CodeFile::~CodeFile()
{
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool CodeFile::readAll(std::vector<unsigned char>& bytes) const
{
    struct stat info {};
    if (descriptor_ < 0 || ::fstat(descriptor_, &info) != 0) return false;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::pread(descriptor_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

std::string CodeFile::loaderName() const { return descriptorName(descriptor_); }

int CodeFile::release()
{
    const int released = descriptor_;
    descriptor_ = -1;
    return released;
}

void CodeFile::refuse(const std::string& reason)
{
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
    refusal_ = reason;
    error_ = EACCES;
}

}  // namespace Qeth::Platform
