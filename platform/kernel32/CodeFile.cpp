#include "platform/kernel32/CodeFile.h"

#include "platform/kernel32/CodeDependencies.h"
#include "platform/kernel32/ElfDynamic.h"
#include "platform/Platform.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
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

bool ownedByRootOrUser(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Why code must not be loaded from below a folder: unsafeForCode, except that a sticky folder of
// root's or the user's may be writable by others (the next entry is judged in its turn).
std::string unsafeFolder(const struct stat& info)
{
    const bool sticky = (info.st_mode & S_ISVTX) != 0 && ownedByRootOrUser(info.st_uid);
    return sticky ? std::string() : Qeth::Platform::unsafeForCode(info);
}

// The names of a path between its "/" (nothing for a leading, repeated or trailing "/").
std::vector<std::string> namesOf(const std::string& path)
{
    std::vector<std::string> names;
    for (std::size_t begin = 0; begin <= path.size();) {
        const std::size_t end = std::min(path.find('/', begin), path.size());
        if (end > begin) names.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    return names;
}

std::string descriptorName(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

// As many links as the kernel follows in one path.
constexpr int maxLinks = 40;

// The descriptors of libraries loaded by CodeFile::load: the dynamic loader knows each library by
// that name for as long as it stays loaded, so the descriptor must not be closed (and its number
// used for another file) before then.
std::mutex keptMutex;
std::vector<int> kept;

void keepWhileLoaded(int descriptor)
{
    std::lock_guard lock(keptMutex);
    kept.push_back(descriptor);
}

}  // namespace

namespace Qeth::Platform {

std::string resolvedPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string resolvedSafely(const std::string& path, std::string& refusal, Judged judged, Walking* walking)
{
    refusal.clear();
    Walking alone;
    Walking& budget = walking != nullptr ? *walking : alone;
    budget.nearest.clear();
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return {};
    }
    std::vector<std::string> pending;  // the names still to walk, the next one last
    const auto add = [&pending](const std::string& text) {
        const std::vector<std::string> names = namesOf(text);
        pending.insert(pending.end(), names.rbegin(), names.rend());
    };
    const auto refuse = [&refusal](const std::string& reason) {
        refusal = reason;
        errno = EACCES;
        return false;
    };
    Descriptor folder;
    std::string walked;  // "" for "/"
    const auto here = [&walked] { return walked.empty() ? std::string("/") : walked; };  // the folder's path
    struct stat info {};  // the folder's
    const auto enter = [&](int next, const std::string& path) {
        folder.reset(next);
        walked = path;
        if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0) return false;
        if (judged == Judged::LinksOnly) return true;
        const std::string unsafe = unsafeFolder(info);
        return unsafe.empty() || refuse("folder " + here() + " is " + unsafe);
    };
    // Whether the link `entry` of the folder may be followed: only where nobody else could have set
    // it or may change it.
    const auto followable = [&](const std::string& entry, const struct stat& link) {
        const bool foreign = !ownedByRootOrUser(link.st_uid);
        // Its folder passed the folder rule: where others may still write (a sticky folder), a link
        // that is not root's or the user's is theirs to point elsewhere.
        if (judged == Judged::EveryFolder)
            return !foreign || unsafeForCode(info).empty() || refuse("link " + entry + " is owned by another user");
        if (judged == Judged::EveryFolderAndLink) return !foreign || refuse("link " + entry + " is owned by another user");
        if (foreign) return refuse("the link " + entry + " is owned by another user");
        const std::string unsafe = unsafeFolder(info);
        return unsafe.empty() || refuse("the link " + entry + " is in the folder " + here() +
                                        ", which is " + unsafe);
    };
    add(path);
    if (!enter(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "")) return {};
    for (int links = 0; !pending.empty();) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".") continue;
        if (const std::string spent = budget.spend(); !spent.empty()) {
            refuse(spent);
            return {};
        }
        if (name == "..") {
            // A folder of the walk already (the walked path holds no link).
            if (!walked.empty() && !enter(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC),
                                          walked.substr(0, walked.rfind('/'))))
                return {};
            continue;
        }
        const std::string entry = walked + "/" + name;
        struct stat status {};
        if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            budget.nearest = here();
            return {};
        }
        if (S_ISLNK(status.st_mode)) {
            if (!followable(entry, status)) return {};
            if (++links > maxLinks) {
                errno = ELOOP;
                return {};
            }
            std::array<char, PATH_MAX> target{};
            const ssize_t length = ::readlinkat(folder.get(), name.c_str(), target.data(), target.size());
            if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
                if (length >= 0) errno = ENAMETOOLONG;
                return {};
            }
            add(std::string(target.data(), static_cast<std::size_t>(length)));
            if (target[0] == '/' && !enter(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "")) return {};
            continue;
        }
        if (!S_ISDIR(status.st_mode)) {
            if (!pending.empty()) {
                budget.nearest = here();
                errno = ENOTDIR;
                return {};
            }
            return entry;  // a file: what opens it judges it
        }
        if (!enter(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), entry))
            return {};
    }
    return here();
}

void releaseUnloadedCodeFiles()
{
    std::lock_guard lock(keptMutex);
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [](int descriptor) {
                                  const std::string name = descriptorName(descriptor);
                                  if (void* still = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
                                      ::dlclose(still);
                                      return false;
                                  }
                                  ::close(descriptor);
                                  return true;
                              }),
               kept.end());
}

CodeFile::CodeFile(const std::string& path, Opening opening) : path_(path)
{
    open(path);
    library_ = isOpen() && isLoadableElf(descriptor_);
    if (opening == Opening::WithWhatItNeeds) openWhatItNeeds();
}

void CodeFile::openWhatItNeeds()
{
    if (!isOpen() || !library_ || needs_) return;
    needs_ = std::make_unique<Needs>();
    if (const std::string refusal = CodeDependencies::open(*this, *needs_); !refusal.empty()) refuse(refusal);
}

void CodeFile::open(const std::string& path)
{
    const std::vector<std::string> names = namesOf(path);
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
        // A sticky folder open to others lets them make entries beside the file's: it is then
        // loaded through its descriptor.
        if (!unsafeForCode(info).empty()) byPath_ = false;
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
    return readAllAt(descriptor_, bytes.data(), bytes.size(), 0);
}

std::string CodeFile::loaderName() const { return descriptorName(descriptor_); }

void* CodeFile::load(int flags, std::string* failure)
{
    openWhatItNeeds();
    if (!refusal_.empty()) {
        if (failure != nullptr) *failure = refusal_;
        return nullptr;
    }
    // A file that is no library of this machine has nothing made ready: dlopen tells why.
    std::unique_ptr<Needs> needs = needs_ ? std::move(needs_) : std::make_unique<Needs>();
    std::vector<void*> handles;
    std::vector<CodeFile*> throughDescriptors;
    const char* error = nullptr;
    for (const auto& group : needs->groups) {
        // One library as it loads; several that need each other by the first one's path.
        const bool throughDescriptor = group.size() == 1 && !group.front()->loadsByPath();
        void* handle = ::dlopen((throughDescriptor ? group.front()->loaderName() : group.front()->path()).c_str(),
                                RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            error = ::dlerror();
            break;
        }
        handles.push_back(handle);
        if (throughDescriptor) throughDescriptors.push_back(group.front().get());
    }
    const bool throughDescriptor = needs->withLibrary.empty() && !byPath_;
    void* library = error == nullptr ? ::dlopen((throughDescriptor ? loaderName() : path_).c_str(), flags) : nullptr;
    if (library == nullptr && error == nullptr) error = ::dlerror();
    if (failure != nullptr) *failure = error != nullptr ? error : "";
    // Loaded, the library holds its dependencies as its own; not loaded, they go again.
    for (auto handle = handles.rbegin(); handle != handles.rend(); ++handle) ::dlclose(*handle);
    for (CodeFile* file : throughDescriptors) {
        keepWhileLoaded(file->descriptor_);
        file->descriptor_ = -1;
    }
    needs.reset();
    if (library != nullptr && throughDescriptor) keepWhileLoaded(descriptor_);
    else if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
    // The descriptors of dependencies that went with a failed load are closed here.
    releaseUnloadedCodeFiles();
    return library;
}

void CodeFile::refuse(const std::string& reason)
{
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
    library_ = false;
    needs_.reset();
    refusal_ = reason;
    error_ = EACCES;
}

}  // namespace Qeth::Platform
