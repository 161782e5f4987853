#include "platform/kernel32/CodeDependencies.h"

#include "platform/kernel32/ElfDynamic.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace Qeth::Platform {

namespace {

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Whether the process holds a library known by `name`, its SONAME or the name it was loaded by.
// The dynamic loader then takes that one, whatever the folders hold. Asking it opens no file but
// those of the system's folders (it looks for a name only where the program itself would).
bool loadedByName(const std::string& name)
{
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

// Whether the process holds a library loaded by the absolute path `path`. Compared with the names
// of the loaded libraries, opening nothing: asking the dynamic loader would open the path, and a
// pipe or a device there would hold the process.
bool loadedByPath(const std::string& path)
{
    return ::dl_iterate_phdr(
               [](dl_phdr_info* info, std::size_t, void* wanted) {
                   return info->dlpi_name != nullptr && *static_cast<const std::string*>(wanted) == info->dlpi_name ? 1 : 0;
               },
               const_cast<std::string*>(&path)) != 0;
}

// A RUNPATH or RPATH entry with "$ORIGIN" and "${ORIGIN}" expanded, as an absolute folder; "" with
// `why` when it is refused. Another "$" stays as it is, as it does for the dynamic loader.
std::string expandEntry(const std::string& tag, const std::string& entry, const std::string& origin, std::string& why)
{
    std::string folder;
    for (std::size_t at = 0; at < entry.size();) {
        std::size_t end = at + 1;
        std::string token;
        if (entry[at] == '$' && end < entry.size() && entry[end] == '{') {
            const std::size_t close = entry.find('}', end);
            if (close != std::string::npos) {
                token = entry.substr(end + 1, close - end - 1);
                end = close + 1;
            }
        } else if (entry[at] == '$') {
            while (end < entry.size() && (std::isalnum(static_cast<unsigned char>(entry[end])) || entry[end] == '_')) ++end;
            token = entry.substr(at + 1, end - at - 1);
        }
        if (token == "LIB" || token == "PLATFORM") {
            why = "its " + tag + " entry \"" + entry + "\" uses $" + token + ", which is not expanded here";
            return {};
        }
        folder += token == "ORIGIN" ? origin : entry.substr(at, end - at);
        at = end;
        if (folder.size() >= PATH_MAX) {
            why = "its " + tag + " entry \"" + entry + "\" is longer than a path may be (" + std::to_string(PATH_MAX - 1) +
                  " bytes) once expanded";
            return {};
        }
    }
    if (folder.empty() || folder[0] != '/') {
        why = "its " + tag + " entry \"" + entry + "\" is not an absolute folder";
        return {};
    }
    return folder;
}

// A folder that a library looks for what it needs in.
struct Folder {
    std::string path;     // real path; "" when it does not exist
    std::string refusal;  // why it may not be looked in at all

    // The path of the entry `name` in it.
    std::string entry(const std::string& name) const { return (path == "/" ? "" : path) + "/" + name; }
};

// Judges the absolute `folder` once: resolved safely, and nobody but root and the user may make
// files in it, sticky or not (the dynamic loader looks in it for what the library opens later by
// name too, unchecked); when it does not exist, nobody else may make it (the folder the walk
// stopped in, where it would be made, must be writable by nobody else).
Folder judged(const std::string& folder, Walking& walking)
{
    Folder judged;
    judged.path = resolvedSafely(folder, judged.refusal, Judged::EveryFolder, &walking);
    if (!judged.refusal.empty()) return judged;
    const std::string existing = judged.path.empty() ? walking.nearest : judged.path;
    if (existing.empty()) {
        judged.refusal = std::string("it cannot be resolved: ") + std::strerror(errno);
        return judged;
    }
    struct stat info {};
    if (::stat(existing.c_str(), &info) != 0) info.st_mode = S_IWOTH;  // nothing to vouch for it
    const std::string unsafe = unsafeForCode(info);
    if (unsafe.empty()) return judged;
    judged.refusal = judged.path.empty()
                         ? "it does not exist, and folder " + existing + " is " + unsafe + ", so someone else could make it"
                         : "folder " + existing + " is " + unsafe;
    return judged;
}

// A folder below each folder of a library that the dynamic loader searches by itself.
struct Subfolder {
    std::string path;     // relative to the library's folder
    bool holdsLibraries;  // false for glibc-hwcaps/, which is only passed through
};

// The sub-folders that glibc 2.36's dynamic loader may search below each RUNPATH or RPATH folder,
// before the folder itself, on any x86-64 machine, each after the folders it lies in:
// - glibc-hwcaps/x86-64-v4/, -v3/ and -v2/, as far as the processor reaches;
// - the older search's: every combination, in this order, of tls/, the platform, avx512_1/ and
//   x86_64/. The platform is the kernel's ("x86_64"), or on Intel processors "haswell" or
//   "xeon_phi"; avx512_1 is an Intel processor's with AVX512 but without AVX512ER, which xeon_phi
//   needs, so the two never meet; x86_64 is the capability every x86-64 processor has. So up to
//   tls/haswell/avx512_1/x86_64/, and tls/x86_64/x86_64/ on other processors.
const std::vector<Subfolder>& searchedSubfolders()
{
    static const std::vector<Subfolder> subfolders = [] {
        std::vector<Subfolder> list = {{"glibc-hwcaps", false}};
        for (const char* level : {"x86-64-v4", "x86-64-v3", "x86-64-v2"}) list.push_back({std::string("glibc-hwcaps/") + level, true});
        std::vector<std::string> older;
        for (const std::string tls : {"tls", ""})
            for (const std::string platform : {"haswell", "xeon_phi", "x86_64", ""})
                for (const std::string avx512 : {"avx512_1", ""})
                    for (const std::string x86 : {"x86_64", ""}) {
                        if (platform == "xeon_phi" && !avx512.empty()) continue;
                        std::string path;
                        for (const std::string& name : {tls, platform, avx512, x86})
                            if (!name.empty()) path += (path.empty() ? "" : "/") + name;
                        if (!path.empty()) older.push_back(path);
                    }
        // Shallower first, so that every folder comes after those it lies in.
        std::stable_sort(older.begin(), older.end(), [](const std::string& a, const std::string& b) {
            return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
        });
        for (const std::string& path : older) list.push_back({path, true});
        return list;
    }();
    return subfolders;
}

// Whether a RUNPATH or RPATH value names "$ORIGIN" or "${ORIGIN}".
bool usesOrigin(const std::optional<std::string>& value)
{
    return value && (value->find("$ORIGIN") != std::string::npos || value->find("${ORIGIN}") != std::string::npos);
}

// What the dynamic loader takes as "$ORIGIN" for a library loaded through its descriptor.
const std::string descriptorOrigin = "/proc/self/fd";

}  // namespace

CodeFile::Needs::~Needs()
{
    for (auto handle = system.rbegin(); handle != system.rend(); ++handle) ::dlclose(*handle);
}

// One library's walk through what it needs, and what those need: depth first, each cycle of
// libraries that need each other found as it closes (Tarjan's strongly connected components), so
// that the libraries come out in the order they can be loaded.
class CodeDependencies::Walk {
public:
    explicit Walk(CodeFile::Needs& needs) : needs(needs) {}

    std::string run(const CodeFile& library, const ElfDynamic& dynamic)
    {
        nodes.emplace_back(&library, nullptr);
        return visit(0, dynamic, {});
    }

private:
    // A library of the walk.
    struct Node {
        Node(const CodeFile* file, std::unique_ptr<CodeFile> owned) : file(file), owned(std::move(owned)) {}
        const CodeFile* file;
        std::unique_ptr<CodeFile> owned;  // null for the library the walk is for
        std::vector<const Folder*> searched;  // where its needs are looked for
        std::vector<const Folder*> own;       // its own RUNPATH's or RPATH's
        bool runpath = false;                 // it has a RUNPATH (an RPATH serves what it leads to, too)
        std::optional<std::string> value;     // the one it has
        std::optional<std::string> soname;
        std::size_t lowest = 0;  // the lowest node (by its place in `nodes`) it reaches among those not yet given out
        bool waiting = true;     // not yet given out in a group
    };

    // A library that needs another by name while both wait to be given out: the dynamic loader
    // looks for it itself when they end in one group.
    struct Edge {
        std::size_t from, to;
        std::string name;
    };

    // Walks what library `at` needs. `inherited`: the RPATH folders of the libraries that led to it.
    std::string visit(std::size_t at, const ElfDynamic& dynamic, const std::vector<const Folder*>& inherited)
    {
        nodes[at].lowest = at;
        pending.push_back(at);
        const std::string& path = nodes[at].file->path();
        paths.emplace(path, at);
        nodes[at].soname = dynamic.soname;
        if (dynamic.soname) sonames.emplace(*dynamic.soname, at);

        const bool runpath = dynamic.runpath.has_value();
        std::vector<const Folder*> own;
        if (const auto& value = runpath ? dynamic.runpath : dynamic.rpath) {
            const std::string why = folders(runpath ? "RUNPATH" : "RPATH", *value, folderOf(path), own);
            if (!why.empty()) return why;
        }
        // A library's RUNPATH is for its own needs; its RPATH serves those of its dependencies too.
        std::vector<const Folder*> passed = runpath ? inherited : own;
        if (!runpath) passed.insert(passed.end(), inherited.begin(), inherited.end());
        nodes[at].searched = runpath ? own : passed;
        nodes[at].own = own;
        nodes[at].runpath = runpath;
        nodes[at].value = runpath ? dynamic.runpath : dynamic.rpath;

        for (const std::string& name : dynamic.needed) {
            // The dynamic loader expands "$ORIGIN", "$LIB" and "$PLATFORM" in a needed name before
            // it looks for it: what it would look for is not the name as written.
            if (name.find('$') != std::string::npos)
                return "needs \"" + name + "\": a name with \"$\", which is not expanded here";
            std::optional<std::size_t> found;
            const std::string why = name.find('/') == std::string::npos ? neededByName(at, name, passed, found)
                                                                          : neededByPath(name, passed, found);
            if (!why.empty()) return why;
            if (found && nodes[*found].waiting) {
                nodes[at].lowest = std::min(nodes[at].lowest, nodes[*found].lowest);
                // Both may end in one group, which the dynamic loader loads searching by itself.
                if (*found != at && name.find('/') == std::string::npos) edges.push_back({at, *found, name});
            }
        }
        return nodes[at].lowest == at ? giveOut(at) : std::string();
    }

    // The libraries from `at` up, which need each other (or `at` alone), as one group to load.
    std::string giveOut(std::size_t at)
    {
        const auto from = std::find(pending.begin(), pending.end(), at);
        const std::vector<std::size_t> group(from, pending.end());
        pending.erase(from, pending.end());
        for (const std::size_t member : group) nodes[member].waiting = false;
        const std::string why = group.size() > 1 ? judgedTogether(group) : judgedAlone(at);
        if (!why.empty()) return why;
        std::vector<std::unique_ptr<CodeFile>> files;
        for (const std::size_t member : group)
            if (nodes[member].owned) files.push_back(std::move(nodes[member].owned));
        // The library the walk is for (node 0) is not owned: its group is loaded with it.
        if (at != 0) needs.groups.push_back(std::move(files));
        else needs.withLibrary = std::move(files);
        return {};
    }

    // A library loaded on its own, by its real path or through its descriptor: what the dynamic
    // loader searches later, for what the library opens by name, is below the folders as they are
    // expanded for the way it is loaded.
    std::string judgedAlone(std::size_t at)
    {
        const Node& node = nodes[at];
        std::vector<const Folder*> expanded;
        const std::vector<const Folder*>* searched = &node.searched;
        if (!node.file->loadsByPath() && usesOrigin(node.value)) {
            const std::string why = folders(node.runpath ? "RUNPATH" : "RPATH", *node.value, descriptorOrigin, expanded);
            if (!why.empty()) return "loaded through its descriptor, so that $ORIGIN is " + descriptorOrigin + ": " + why;
            searched = &expanded;
        }
        for (const Folder* folder : *searched)
            if (const std::string& unsafe = below(folder->path); !unsafe.empty())
                return "the dynamic loader looks below its folder " + folder->path + " itself, for what it opens by name: " + unsafe;
        return {};
    }

    // Libraries that need each other, loaded together by the real path of the first: the dynamic
    // loader finds the others itself, each in the folders of one that needs it, below which it
    // searches first.
    std::string judgedTogether(const std::vector<std::size_t>& group)
    {
        if (group.front() == 0 && nodes[0].file->loadsThroughDescriptorOnly())
            return nameOf(group) + " need each other and load together by path, not through the file that was read";
        for (const Edge& edge : edges)
            if (std::count(group.begin(), group.end(), edge.from) != 0 && std::count(group.begin(), group.end(), edge.to) != 0)
                if (const std::string why = foundTogether(edge, group); !why.empty()) return why;
        for (const std::size_t member : group)
            for (const Folder* folder : nodes[member].searched)
                if (const std::string& unsafe = below(folder->path); !unsafe.empty())
                    return nameOf(group) + " need each other and load together by path, so the dynamic loader looks in their folders itself: " +
                           unsafe;
        return {};
    }

    // The folders the dynamic loader looks in for what `member` of a group needs, when the group is
    // loaded on its own: its RUNPATH's, or its RPATH's and those of the group's members without
    // RUNPATH that led to it (never those of the libraries outside the group that led to it).
    std::vector<const Folder*> groupFolders(std::size_t member, const std::vector<std::size_t>& group) const
    {
        if (nodes[member].runpath) return nodes[member].own;
        std::vector<const Folder*> folders;
        for (const Folder* folder : nodes[member].searched)
            if (std::any_of(group.begin(), group.end(), [&](std::size_t other) {
                    const auto& own = nodes[other].own;
                    return !nodes[other].runpath && std::count(own.begin(), own.end(), folder) != 0;
                }))
                folders.push_back(folder);
        return folders;
    }

    // Why the dynamic loader, looking for `edge.name` for `edge.from`, might not take the library
    // `edge.to` of the group, as the walk did: another file of that name comes first, below a folder
    // or in it, or the library is reached through a link in another folder, which the dynamic
    // loader would take as its "$ORIGIN".
    std::string foundTogether(const Edge& edge, const std::vector<std::size_t>& group)
    {
        const std::string& path = nodes[edge.to].file->path();
        const std::string needs = nodes[edge.from].file->path() + " needs " + edge.name + " from " + path;
        for (const Folder* folder : groupFolders(edge.from, group)) {
            for (const Subfolder& sub : searchedSubfolders()) {
                if (!sub.holdsLibraries) continue;
                if (++lookups > maxLookups) return needs + ": more than " + std::to_string(maxLookups) + " places to look in";
                const std::string variant = folder->entry(sub.path + "/" + edge.name);
                struct stat status {};
                if (::lstat(variant.c_str(), &status) == 0) return needs + ", but the dynamic loader may take " + variant + " first";
            }
            const std::string candidate = folder->entry(edge.name);
            struct stat status {};
            if (::lstat(candidate.c_str(), &status) != 0) continue;
            std::string refusal;
            if (resolvedSafely(candidate, refusal, Judged::EveryFolder, &walking) != path)
                return needs + ", but its own folders give " + candidate + " first";
            if (edge.to != group.front() && folder->path != folderOf(path) && usesOrigin(nodes[edge.to].value))
                return needs + " through the link " + candidate + ", and the dynamic loader would take " + folder->path +
                       " as its $ORIGIN";
            return {};
        }
        return needs + ", which its own folders do not give";
    }

    // What the dynamic loader's own search may find below the real `folder` (one that only root
    // and the user may write to), judged once: "" when nothing there is someone else's to choose.
    const std::string& below(const std::string& folder)
    {
        auto found = judgedBelow.find(folder);
        if (found == judgedBelow.end()) found = judgedBelow.emplace(folder, unsafeBelow(folder)).first;
        return found->second;
    }

    // Why something the dynamic loader may search below `folder` (searchedSubfolders) is not root's
    // or the user's alone: such a sub-folder that is another user's or open to others (sticky or
    // not), a file in one that is, a link there that is another user's, leads through such a folder
    // or to such a file, or leads nowhere. Nothing else below the folder counts. Every name walked
    // counts against the walk's one budget.
    std::string unsafeBelow(const std::string& folder)
    {
        std::set<std::string> absent;  // sub-folders that are not there (nor anything below them)
        for (const Subfolder& sub : searchedSubfolders()) {
            const std::size_t slash = sub.path.rfind('/');
            if (slash != std::string::npos && absent.count(sub.path.substr(0, slash)) != 0) {
                absent.insert(sub.path);
                continue;
            }
            const std::string path = (folder == "/" ? "" : folder) + "/" + sub.path;
            struct stat status {};
            if (::lstat(path.c_str(), &status) != 0) {
                absent.insert(sub.path);
                continue;
            }
            std::string refusal;
            const std::string real = resolvedSafely(path, refusal, Judged::EveryFolderAndLink, &walking);
            if (!refusal.empty()) return naming(path, refusal);
            struct stat info {};
            if (real.empty() || ::stat(real.c_str(), &info) != 0) return path + " is a link to nothing";
            if (!S_ISDIR(info.st_mode)) {  // nothing is looked for in a file
                absent.insert(sub.path);
                continue;
            }
            if (const std::string unsafe = unsafeForCode(info); !unsafe.empty())
                return (real == path ? "folder " + path + " is " : path + " leads to folder " + real + ", which is ") + unsafe;
            if (sub.holdsLibraries)
                if (const std::string why = unsafeEntries(real); !why.empty()) return why;
        }
        return {};
    }

    // Why a file in the searched sub-folder `folder` is not root's or the user's alone, or a link
    // there is not, or leads nowhere or to such a file; folders in it are searched only by their
    // names (unsafeBelow).
    std::string unsafeEntries(const std::string& folder)
    {
        DIR* listing = ::opendir(folder.c_str());
        if (listing == nullptr) return "folder " + folder + " cannot be listed: " + std::strerror(errno);
        std::string why;
        while (why.empty()) {
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) break;
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            why = walking.spend();
            if (!why.empty()) break;
            const std::string path = folder + "/" + name;
            struct stat status {};
            if (::fstatat(::dirfd(listing), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode)) continue;
            if (S_ISLNK(status.st_mode)) why = linked(path);
            else if (const std::string unsafe = unsafeForCode(status); !unsafe.empty()) why = path + " is " + unsafe;
        }
        ::closedir(listing);
        return why;
    }

    // Why the link `path` in a searched sub-folder may not stand for what it leads to: it is
    // another user's, a folder on the way or the file it leads to is not root's or the user's
    // alone, or it leads nowhere.
    std::string linked(const std::string& path)
    {
        std::string refusal;
        const std::string real = resolvedSafely(path, refusal, Judged::EveryFolderAndLink, &walking);
        if (!refusal.empty()) return naming(path, refusal);
        struct stat target {};
        if (real.empty() || ::stat(real.c_str(), &target) != 0) return path + " is a link to nothing";
        if (S_ISDIR(target.st_mode)) return {};
        if (const std::string unsafe = unsafeForCode(target); !unsafe.empty()) return path + " leads to " + real + ", which is " + unsafe;
        return {};
    }

    // A refusal met on the way to `path`, naming it when it names another folder or link.
    static std::string naming(const std::string& path, const std::string& refusal)
    {
        return refusal.find(path + " ") != std::string::npos ? refusal : path + ": " + refusal;
    }

    std::string nameOf(const std::vector<std::size_t>& group) const
    {
        std::string names;
        for (const std::size_t member : group) names += (names.empty() ? "" : " and ") + nodes[member].file->path();
        return names;
    }

    // The folders of a RUNPATH or RPATH value, into `searched`: a folder that does not exist holds
    // nothing, and is left out. "" or why the value is refused.
    std::string folders(const std::string& tag, const std::string& value, const std::string& origin,
                        std::vector<const Folder*>& searched)
    {
        std::size_t count = 0;
        for (std::size_t begin = 0; begin <= value.size(); ++count) {
            if (count == maxFolders) return "its " + tag + " has more than " + std::to_string(maxFolders) + " entries";
            const std::size_t end = std::min(value.find(':', begin), value.size());
            const std::string entry = value.substr(begin, end - begin);
            begin = end + 1;
            if (entry.empty()) return "its " + tag + " \"" + value + "\" holds an empty entry (the working folder)";
            std::string why;
            const std::string folder = expandEntry(tag, entry, origin, why);
            if (!why.empty()) return why;
            auto found = judgedFolders.find(folder);
            if (found == judgedFolders.end()) found = judgedFolders.emplace(folder, judged(folder, walking)).first;
            if (!found->second.refusal.empty()) return "its " + tag + " entry \"" + entry + "\": " + found->second.refusal;
            if (!found->second.path.empty() &&
                std::none_of(searched.begin(), searched.end(), [&](const Folder* known) { return known->path == found->second.path; }))
                searched.push_back(&found->second);
        }
        return {};
    }

    std::string neededByName(std::size_t at, const std::string& name, const std::vector<const Folder*>& passed,
                             std::optional<std::size_t>& found)
    {
        if (const auto walked = sonames.find(name); walked != sonames.end()) {
            found = walked->second;
            return {};
        }
        if (system.count(name) != 0) return {};
        std::optional<bool> loaded;
        for (const Folder* folder : nodes[at].searched) {
            if (++lookups > maxLookups) return "needs " + name + ": more than " + std::to_string(maxLookups) + " places to look in";
            const std::string candidate = folder->entry(name);
            struct stat status {};
            if (::lstat(candidate.c_str(), &status) != 0) continue;
            if (!loaded) loaded = loadedByName(name);
            if (*loaded) return {};
            bool passedOver = false;
            const std::string why = open("needs " + name + ": ", candidate, name, passed, passedOver, found);
            if (!why.empty() || !passedOver) return why;
        }
        return fromTheSystem(name);
    }

    // A library that none of the folders holds, loaded from the system's folders as the dynamic
    // loader would (the program's own search, which does not look in the library's folders).
    std::string fromTheSystem(const std::string& name)
    {
        void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* error = ::dlerror();
            return "needs " + name + ", which none of its folders holds, and from the system's folders: " +
                   (error != nullptr ? error : "not found");
        }
        needs.system.push_back(handle);
        system.insert(name);
        return {};
    }

    std::string neededByPath(const std::string& path, const std::vector<const Folder*>& passed,
                             std::optional<std::size_t>& found)
    {
        if (path[0] != '/') return "needs \"" + path + "\", a path that is not absolute";
        if (loadedByPath(path)) return {};
        std::string refusal;
        const std::string real = resolvedSafely(path, refusal, Judged::EveryFolder, &walking);
        if (!refusal.empty()) return "needs " + path + ": " + refusal;
        if (real.empty()) return "needs " + path + ", which does not exist";
        bool passedOver = false;
        const std::string why = openReal("needs " + path + ": ", real, "", passed, passedOver, found);
        return why.empty() && passedOver ? "needs " + path + ", which is no library of this machine" : why;
    }

    // Opens the library at `path`, needed by the name `name` ("" for a path), then what it needs.
    // `passedOver` when there is none there, or one of another machine: the search goes on.
    std::string open(const std::string& prefix, const std::string& path, const std::string& name,
                     const std::vector<const Folder*>& passed, bool& passedOver, std::optional<std::size_t>& found)
    {
        std::string refusal;
        const std::string real = resolvedSafely(path, refusal, Judged::EveryFolder, &walking);
        if (!refusal.empty()) return prefix + refusal;
        passedOver = real.empty();
        return passedOver ? std::string() : openReal(prefix, real, name, passed, passedOver, found);
    }

    // open, for a path already resolved safely.
    std::string openReal(const std::string& prefix, const std::string& real, const std::string& name,
                         const std::vector<const Folder*>& passed, bool& passedOver, std::optional<std::size_t>& found)
    {
        if (const auto walked = paths.find(real); walked != paths.end()) {
            found = walked->second;
            return name.empty() ? std::string() : misnamed(prefix, real, name, nodes[*found].soname);
        }
        auto file = std::make_unique<CodeFile>(real, CodeFile::Opening::Alone);
        if (!file->isOpen())
            return prefix + (file->refusal().empty() ? real + ": " + std::strerror(file->error()) : file->refusal());
        passedOver = !file->isLibrary();
        if (passedOver) return {};
        ElfDynamic dynamic;
        if (const std::string why = readElfDynamic(file->descriptor(), dynamic); !why.empty())
            return prefix + real + " cannot be read as a library: " + why;
        if (!name.empty())
            if (const std::string why = misnamed(prefix, real, name, dynamic.soname); !why.empty()) return why;
        if (nodes.size() > maxDependencies)
            return prefix + "more than " + std::to_string(maxDependencies) + " libraries are needed from their own folders";
        found = nodes.size();
        const CodeFile* opened = file.get();
        nodes.emplace_back(opened, std::move(file));
        if (const std::string why = visit(*found, dynamic, passed); !why.empty()) return prefix + why;
        return {};
    }

    // Why the library at `real` cannot be the one needed by `name`: the dynamic loader knows a
    // library by its SONAME only (a link of another name to it does not make it known by that name).
    static std::string misnamed(const std::string& prefix, const std::string& real, const std::string& name,
                                const std::optional<std::string>& soname)
    {
        if (!soname) return prefix + real + " has no SONAME";
        if (*soname != name) return prefix + real + " is named " + *soname + " by its SONAME";
        return {};
    }

    CodeFile::Needs& needs;
    std::deque<Node> nodes;                   // [0]: the library the walk is for
    std::vector<std::size_t> pending;         // walked, not yet given out in a group
    std::map<std::string, std::size_t> sonames;  // the SONAMEs of the libraries walked
    std::map<std::string, std::size_t> paths;    // and their real paths
    std::map<std::string, Folder> judgedFolders;  // each folder named, judged once
    std::map<std::string, std::string> judgedBelow;  // what lies below each folder, judged once
    std::vector<Edge> edges;
    std::set<std::string> system;             // names loaded from the system's folders
    std::size_t lookups = 0;
    Walking walking;                          // what the walk's resolutions may still walk
};

std::string CodeDependencies::open(const CodeFile& library, CodeFile::Needs& needs)
{
    ElfDynamic dynamic;
    if (const std::string why = readElfDynamic(library.descriptor(), dynamic); !why.empty())
        return library.path() + " cannot be read as a library: " + why;
    return Walk(needs).run(library, dynamic);
}

}  // namespace Qeth::Platform
