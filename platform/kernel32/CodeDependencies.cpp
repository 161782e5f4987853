#include "platform/kernel32/CodeDependencies.h"

#include "platform/kernel32/ElfDynamic.h"

#include <cctype>
#include <cstring>
#include <dlfcn.h>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace Qeth::Platform {

namespace {

// Far more libraries than a vendor's module brings in its own folders.
constexpr std::size_t maxDependencies = 256;

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Whether the process holds a library of that name already: its SONAME, or the path it was
// loaded by. The dynamic loader then takes that one, whatever the folders hold.
bool loadedAlready(const std::string& name)
{
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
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
    }
    if (folder.empty() || folder[0] != '/') {
        why = "its " + tag + " entry \"" + entry + "\" is not an absolute folder";
        return {};
    }
    return folder;
}

}  // namespace

// One library's walk through what it needs, and what those need, deepest first.
class CodeDependencies::Walk {
public:
    explicit Walk(std::vector<std::unique_ptr<CodeFile>>& opened) : opened(opened) {}

    // Opens what `library` needs. `inherited`: the RPATH folders of the libraries that led to it.
    std::string visit(const CodeFile& library, const ElfDynamic& dynamic, const std::vector<std::string>& inherited)
    {
        paths.insert(library.path());
        if (dynamic.soname) names.insert(*dynamic.soname);
        const bool runpath = dynamic.runpath.has_value();
        std::vector<std::string> own;
        if (const auto& value = runpath ? dynamic.runpath : dynamic.rpath) {
            const std::string why = folders(runpath ? "RUNPATH" : "RPATH", *value, folderOf(library.path()), own);
            if (!why.empty()) return why;
        }
        // A library's RUNPATH is for its own needs; its RPATH serves those of its dependencies too.
        std::vector<std::string> passed = runpath ? inherited : own;
        if (!runpath) passed.insert(passed.end(), inherited.begin(), inherited.end());
        const std::vector<std::string>& searched = runpath ? own : passed;
        for (const std::string& name : dynamic.needed) {
            const std::string why = name.find('/') == std::string::npos ? neededByName(name, searched, passed)
                                                                          : neededByPath(name, passed);
            if (!why.empty()) return why;
        }
        return {};
    }

private:
    // The real folders of a RUNPATH or RPATH value, into `real`: a folder that does not exist holds
    // nothing, and is left out. "" or why the value is refused.
    static std::string folders(const std::string& tag, const std::string& value, const std::string& origin,
                               std::vector<std::string>& real)
    {
        for (std::size_t begin = 0; begin <= value.size();) {
            const std::size_t end = std::min(value.find(':', begin), value.size());
            const std::string entry = value.substr(begin, end - begin);
            begin = end + 1;
            if (entry.empty()) return "its " + tag + " \"" + value + "\" holds an empty entry (the working folder)";
            std::string why;
            const std::string folder = expandEntry(tag, entry, origin, why);
            if (!why.empty()) return why;
            std::string refusal;
            const std::string resolved = resolvedSafely(folder, refusal, Judged::EveryFolder);
            if (!refusal.empty()) return "its " + tag + " entry \"" + entry + "\": " + refusal;
            if (!resolved.empty()) real.push_back(resolved);
        }
        return {};
    }

    std::string neededByName(const std::string& name, const std::vector<std::string>& searched,
                             const std::vector<std::string>& passed)
    {
        if (names.count(name) != 0) return {};
        std::optional<bool> loaded;
        for (const std::string& folder : searched) {
            const std::string candidate = (folder == "/" ? "" : folder) + "/" + name;
            struct stat status {};
            if (::lstat(candidate.c_str(), &status) != 0) continue;
            if (!loaded) loaded = loadedAlready(name);
            if (*loaded) return {};
            bool passedOver = false;
            const std::string why = open("needs " + name + ": ", candidate, name, passed, passedOver);
            if (!why.empty() || !passedOver) return why;
        }
        return {};  // left to the system's folders
    }

    std::string neededByPath(const std::string& path, const std::vector<std::string>& passed)
    {
        if (path[0] != '/') return "needs \"" + path + "\", a path that is not absolute";
        // Judged before the dynamic loader is asked about it: asking opens the file.
        std::string refusal;
        const std::string real = resolvedSafely(path, refusal, Judged::EveryFolder);
        if (!refusal.empty()) return "needs " + path + ": " + refusal;
        if (real.empty() || loadedAlready(path)) return {};
        bool passedOver = false;
        return openReal("needs " + path + ": ", real, "", passed, passedOver);
    }

    // Opens the library at `path`, needed by the name `name` ("" for a path), then what it needs.
    // `passedOver` when there is none there, or one of another machine: the search goes on.
    std::string open(const std::string& prefix, const std::string& path, const std::string& name,
                     const std::vector<std::string>& passed, bool& passedOver)
    {
        std::string refusal;
        const std::string real = resolvedSafely(path, refusal, Judged::EveryFolder);
        if (!refusal.empty()) return prefix + refusal;
        passedOver = real.empty();
        return passedOver ? std::string() : openReal(prefix, real, name, passed, passedOver);
    }

    // open, for a path already resolved safely.
    std::string openReal(const std::string& prefix, const std::string& real, const std::string& name,
                         const std::vector<std::string>& passed, bool& passedOver)
    {
        if (paths.count(real) != 0) return {};
        std::unique_ptr<CodeFile> file(new CodeFile(real, false));
        if (!file->isOpen())
            return prefix + (file->refusal().empty() ? real + ": " + std::strerror(file->error()) : file->refusal());
        passedOver = !file->isLibrary();
        if (passedOver) return {};
        ElfDynamic dynamic;
        if (const std::string why = readElfDynamic(file->descriptor(), dynamic); !why.empty())
            return prefix + real + " cannot be read as a library: " + why;
        if (!name.empty() && !dynamic.soname) return prefix + real + " has no SONAME";
        if (!name.empty() && *dynamic.soname != name) return prefix + real + " is named " + *dynamic.soname + " by its SONAME";
        if (paths.size() > maxDependencies)
            return prefix + "more than " + std::to_string(maxDependencies) + " libraries are needed from their own folders";
        if (const std::string why = visit(*file, dynamic, passed); !why.empty()) return prefix + why;
        opened.push_back(std::move(file));
        return {};
    }

    std::vector<std::unique_ptr<CodeFile>>& opened;
    std::set<std::string> names;  // the SONAMEs of the libraries walked
    std::set<std::string> paths;  // and their real paths
};

std::string CodeDependencies::open(const CodeFile& library, std::vector<std::unique_ptr<CodeFile>>& opened)
{
    ElfDynamic dynamic;
    if (const std::string why = readElfDynamic(library.descriptor(), dynamic); !why.empty())
        return library.path() + " cannot be read as a library: " + why;
    return Walk(opened).visit(library, dynamic, {});
}

}  // namespace Qeth::Platform
