// A file of code (a library the process is about to load), opened once and checked as it was
// opened, so that what gets loaded is the file that was checked.
//
// Checking a path and then loading the path is not enough: anyone who may rename an entry of any
// folder on the way (a folder that another user owns or may write to) can swap the file or a folder
// between the check and the load. So the path is walked from "/" one folder at a time, each folder
// opened relative to the one before without following a symbolic link, and each checked as it is
// opened:
// - every folder belongs to root or the running user and nobody else may write to it, unless it is
//   sticky (like /tmp): then others may not rename or remove what is not theirs, and the next entry,
//   checked in its turn, must belong to root or the user;
// - the file is opened in the last folder, without following a link, and checked on the open file:
//   a regular file of root or the user that nobody else may write to, whose path as the kernel names
//   the open file is the one that was walked.
// How it is loaded then:
// - by its real path when no folder on the way needed the sticky exception: only root and the user
//   can change anything there, so the path still leads to the file that was checked, and the
//   library runs as in any other program ("$ORIGIN" is its real folder, dladdr names its path);
// - otherwise, or when the bytes themselves were judged (loadThroughDescriptor), through the
//   descriptor ("/proc/self/fd/N", loaderName), never through the path again; the descriptor must
//   stay open as long as the library is loaded (the dynamic loader knows a library by the name it
//   was opened with, and a descriptor number used again would make a second library's name that of
//   the first). The dynamic loader then takes "/proc/self/fd" as the library's "$ORIGIN", and the
//   library's folders are judged as it will expand them (CodeDependencies.h).
//
// What a library needs is made ready as the library is opened (CodeDependencies.h): the libraries
// from its own folders (DT_RUNPATH, or DT_RPATH when it has none, "$ORIGIN" standing for its real
// folder) or named by an absolute path are opened and checked the same way, and loaded before it,
// deepest first; those from the system's folders are loaded as the check finds them. The dynamic
// loader then finds every one in the process already and looks for none of them itself. A library
// is refused when anything it needs is found nowhere, fails the checks, or would be looked for
// where someone else could put a file.
//
// Uses libc only: the executable's own module loader uses it too.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Qeth::Platform {

// The absolute path of `path` with every link resolved, as CodeFile wants it (realpath); "" with
// errno set when there is no such file.
std::string resolvedPath(const std::string& path);

// What resolvedSafely judges on the way to a path besides the links it follows.
enum class Judged {
    // Every folder passed (link targets' too) must pass CodeFile's folder rule ("folder /opt/x is
    // writable by group or others"), and a link met in a folder that others may write to (a sticky
    // one) must belong to root or the user ("link /tmp/x is owned by another user"). For the
    // folders code is looked for in and the paths code is needed by.
    EveryFolder,
    // As EveryFolder, and every link must belong to root or the user wherever it is ("link /opt/x/tls
    // is owned by another user"). For what lies below a library's folders, where the dynamic loader
    // searches by itself.
    EveryFolderAndLink,
    // Only the links: one is followed only when nobody but root and the user could have put it
    // there or changed it, that is when it belongs to root or the user ("the link /tmp/x.so is
    // owned by another user") and its folder passes CodeFile's folder rule ("the link /opt/x/y.so
    // is in the folder /opt/x, which is writable by group or others"). Stricter than the kernel's
    // protected_symlinks, which judges only links in sticky folders that others may write to. The
    // folders themselves are left to what opens the path (CodeFile refuses them with its own
    // reason). For names that register code.
    LinksOnly,
};

// Names a resolution may walk, the links' targets' included: far more than any path of a real
// folder or library takes, few enough that walking them costs well under a second.
constexpr std::size_t maxWalkedNames = 16384;

// What resolutions may still walk, shared by every resolution of one check so that the whole check
// is bounded, and where the last one stopped.
struct Walking {
    std::size_t names = maxWalkedNames;  // names left to walk; spent as they are walked
    // When part of the last path does not exist: the deepest folder the walk reached, the one the
    // missing part would be made in.
    std::string nearest;

    // Spends one name; "" when one was left, else why the walk stops ("more than 16384 names to
    // walk").
    std::string spend()
    {
        if (names == 0) return "more than " + std::to_string(maxWalkedNames) + " names to walk";
        --names;
        return {};
    }
};

// The real path of the absolute `path`, its links followed as the kernel follows them (names
// resolved one at a time from "/", ".." as the folder above, at most 40 links), when what `judged`
// asks passes. "" with `refusal` naming the folder or link at fault ("more than 16384 names to
// walk" past the budget of `walking`, or of the call alone when it is null); "" with errno and no
// refusal when part of it does not exist (with EveryFolder, each folder that does passed the rule).
std::string resolvedSafely(const std::string& path, std::string& refusal, Judged judged, Walking* walking = nullptr);

// Closes the descriptors of the libraries loaded by CodeFile::load that the dynamic loader has
// really unloaded since (a library that is still loaded, by its own handle or as another one's
// dependency, keeps its descriptor). For the unloader, after each dlclose.
void releaseUnloadedCodeFiles();

class CodeFile {
public:
    // What opening a library makes ready besides the file.
    enum class Opening {
        WithWhatItNeeds,  // what it needs too (openWhatItNeeds): it is to be loaded
        Alone,            // the file only: it is read, or judged before what it needs is looked at
    };
    // Walks and opens `path`, an absolute path whose links were resolved already (realpath): a
    // symbolic link met on the way is refused, never followed. A library of this machine
    // (isLibrary) has what it needs made ready too, unless it is opened Alone.
    explicit CodeFile(const std::string& path, Opening opening = Opening::WithWhatItNeeds);
    ~CodeFile();
    CodeFile(const CodeFile&) = delete;
    CodeFile& operator=(const CodeFile&) = delete;

    bool isOpen() const { return descriptor_ >= 0; }
    // The open file's descriptor (read-only, close-on-exec); -1 when it is not open.
    int descriptor() const { return descriptor_; }
    const std::string& path() const { return path_; }
    // Why the file was refused, naming the folder or the file at fault ("its folder /opt/x is
    // writable by group or others", "/opt/x/lib.so is owned by another user"), or the entry of its
    // dynamic section and the library it needs at fault ("its RUNPATH entry \"lib\" is not an
    // absolute folder", "needs libdep.so: /opt/x/libdep.so has no SONAME"); empty when the file is
    // open or when there is no such file (error() tells why).
    const std::string& refusal() const { return refusal_; }
    // The errno of the failure: EACCES when refused, ENOENT, ENOTDIR... when there is no such file,
    // EINVAL for a path that is not as realpath gives it (absolute, without "." or ".." components,
    // repeated or trailing "/"); 0 when open.
    int error() const { return error_; }
    // The whole content of the open file, read through its descriptor; false when it is not open or
    // cannot be read whole.
    bool readAll(std::vector<unsigned char>& bytes) const;
    // Whether the open file is an ELF shared object that this process can load (ElfDynamic.h).
    bool isLibrary() const { return library_; }
    // The name the dynamic loader opens this very file by: "/proc/self/fd/<descriptor>".
    std::string loaderName() const;
    // Whether the open file is loaded by its real path (no folder above it is open to others, not
    // even a sticky one), rather than through its descriptor.
    bool loadsByPath() const { return byPath_; }
    // Has the open file loaded through its descriptor whatever its folders, so that what runs is
    // the bytes read from it (readAll); a library that needs it back is then refused, as such
    // libraries load by path. Before openWhatItNeeds.
    void loadThroughDescriptor() { byPath_ = false, descriptorOnly_ = true; }
    bool loadsThroughDescriptorOnly() const { return descriptorOnly_; }
    // Makes ready what the open library needs (CodeDependencies.h), once; the file is refused when
    // something it needs fails. Nothing for a file that is not an open library. Loading the library
    // does this first when it was opened Alone.
    void openWhatItNeeds();
    // dlopen of the open file with `flags`, its dependencies loaded first (RTLD_NOW | RTLD_LOCAL,
    // deepest first: the library then holds them as its own), each by its real path or through its
    // descriptor (loadsByPath). A library loaded through its descriptor keeps it open as long as it
    // stays loaded (releaseUnloadedCodeFiles closes it afterwards); libraries that need each other
    // are loaded together by their real path; the other descriptors are closed. The file is no longer open here. The handle, or null with `failure`
    // (when given) set to the dynamic loader's error; nothing stays loaded then.
    void* load(int flags, std::string* failure = nullptr);

private:
    friend class CodeDependencies;
    struct Needs;
    void open(const std::string& path);
    void refuse(const std::string& reason);

    int descriptor_ = -1;
    std::string path_;
    std::string refusal_;
    int error_ = 0;
    bool library_ = false;
    bool byPath_ = true;
    bool descriptorOnly_ = false;
    // What it needs, made ready to be loaded before it (CodeDependencies.h).
    std::unique_ptr<Needs> needs_;
};

}  // namespace Qeth::Platform
