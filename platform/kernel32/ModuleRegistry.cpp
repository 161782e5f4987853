#include "platform/kernel32/ModuleRegistry.h"

#include "platform/Platform.h"
#include "platform/kernel32/CodeFile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

thread_local std::string refusal;

// The settings of a p11-kit configuration file, name to value.
using Settings = std::map<std::string, std::string>;

// p11-kit's configuration files: "name: value" lines, blanks around both trimmed, "#" lines and
// lines without ":" skipped.
Settings readConfig(std::istream& in)
{
    Settings settings;
    std::string line;
    while (std::getline(in, line)) {
        const auto begin = line.find_first_not_of(" \t\r");
        if (begin == std::string::npos || line[begin] == '#') continue;
        const auto colon = line.find(':', begin);
        if (colon == std::string::npos) continue;
        auto trimmed = [](const std::string& text) {
            const auto first = text.find_first_not_of(" \t\r");
            return first == std::string::npos ? std::string()
                                               : text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
        };
        settings[trimmed(line.substr(begin, colon - begin))] = trimmed(line.substr(colon + 1));  // the last one counts
    }
    return settings;
}

// A configuration file of the system (in folders that only root may change), read by its path;
// none when it is not a regular file.
std::optional<Settings> readSystemConfigFile(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::ifstream in(path);
    return readConfig(in);
}

// The most a file of the user's p11-kit configuration may hold to be read.
constexpr off_t maxUsersConfigBytes = 65536;

// `name` resolved through links that nobody else could have set (resolvedSafely with
// Judged::LinksOnly); "" when it reaches no file that way, a refusal added to `notes` as
// "<name>: <reason>".
std::string resolvedNoting(const std::string& name, std::vector<std::string>& notes)
{
    std::string refused;
    std::string real = Qeth::Platform::resolvedSafely(name, refused, Qeth::Platform::Judged::LinksOnly);
    if (!refused.empty()) notes.push_back(name + ": " + refused);
    return real;
}

// A configuration file of the user's, which says what modules may be loaded: its links are
// followed only where nobody else could have set them (resolvedNoting), and it is read only when it
// and every folder above it are safe from other users, through the open file that was checked, as a
// module is (Qeth::Platform::CodeFile), never through its path again, and only up to
// maxUsersConfigBytes (such a file holds a few lines). None when it is refused (the reason added
// to `notes`), missing or not a regular file.
std::optional<Settings> readUsersConfigFile(const std::string& path, std::vector<std::string>& notes)
{
    const std::string resolved = resolvedNoting(path, notes);
    if (resolved.empty()) return std::nullopt;
    // Read, never loaded: what a library would need is not looked at.
    const Qeth::Platform::CodeFile file(resolved, Qeth::Platform::CodeFile::Opening::Alone);
    if (!file.refusal().empty()) notes.push_back(path + ": " + file.refusal());
    struct stat info {};
    if (file.isOpen() && ::fstat(file.descriptor(), &info) == 0 && info.st_size > maxUsersConfigBytes) {
        notes.push_back(path + ": it is larger than " + std::to_string(maxUsersConfigBytes) + " bytes");
        return std::nullopt;
    }
    std::vector<unsigned char> bytes;
    if (!file.readAll(bytes)) return std::nullopt;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    return readConfig(in);
}

// The names in a folder of module files. The user's folder, given as its real path, is listed
// through the folder opened at that path only when the kernel names the open folder so: a link put
// on the way after the path was resolved is not followed.
std::vector<std::string> fileNamesIn(const std::string& folder, bool users)
{
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return {};
    if (users) {
        std::array<char, PATH_MAX> named{};
        const ssize_t length =
            ::readlink(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), named.data(), named.size());
        if (length <= 0 || std::string(named.data(), static_cast<std::size_t>(length)) != folder) {
            ::close(descriptor);
            return {};
        }
    }
    DIR* listing = ::fdopendir(descriptor);
    if (listing == nullptr) {
        ::close(descriptor);
        return {};
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    ::closedir(listing);
    return names;
}

enum class UserConfig { None, Merge, Only, Invalid };

UserConfig userConfigMode(const Settings& settings, UserConfig otherwise)
{
    const auto found = settings.find("user-config");
    if (found == settings.end()) return otherwise;
    if (found->second == "none") return UserConfig::None;
    if (found->second == "merge") return UserConfig::Merge;
    if (found->second == "only" || found->second == "override") return UserConfig::Only;
    return UserConfig::Invalid;
}

// The name p11-kit gives the module of a module file: the file name without ".module" when the
// name is a valid one (an alphanumeric first character, then letters, digits, "_", ",", "-", "."),
// else the whole file name.
std::string moduleName(const std::string& fileName)
{
    static const std::string suffix = ".module";
    bool valid = fileName.size() > suffix.size() && std::isalnum(static_cast<unsigned char>(fileName[0])) &&
                 fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) == 0;
    for (const char c : fileName)
        valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_,-.", c) != nullptr);
    return valid ? fileName.substr(0, fileName.size() - suffix.size()) : fileName;
}

// The user's configuration folder as p11-kit expands "~/.config".
std::string userConfigHome()
{
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') return xdg;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home) + "/.config";
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? std::string(entry->pw_dir) + "/.config" : std::string();
}

// The module files of p11-kit's configuration by module name, each with its settings: the files
// of one name are read in the order user folder then system folders, and a setting of an earlier
// file stands over the same setting of a later one, as p11-kit merges them. No files at all for a
// "user-config" mode that p11-kit does not know (it then loads no module). The user's files and
// folder that their links refuse are added to `notes`.
std::map<std::string, Settings> p11KitModuleFiles(const Qeth::Platform::P11KitPlaces& places,
                                                  std::vector<std::string>& notes)
{
    UserConfig mode = userConfigMode(readSystemConfigFile(places.systemConfig).value_or(Settings()), UserConfig::Merge);
    if (mode == UserConfig::Invalid) return {};
    if (mode != UserConfig::None && !places.userConfig.empty())
        if (const std::optional<Settings> users = readUsersConfigFile(places.userConfig, notes))
            mode = userConfigMode(*users, mode);
    if (mode == UserConfig::Invalid) return {};

    std::vector<std::pair<std::string, bool>> folders;  // folder, whether it is the user's
    if (mode != UserConfig::None && !places.userFolder.empty())
        if (std::string real = resolvedNoting(places.userFolder, notes); !real.empty())
            folders.emplace_back(std::move(real), true);
    if (mode != UserConfig::Only)
        for (const std::string& folder : places.systemFolders) folders.emplace_back(folder, false);

    std::map<std::string, Settings> files;
    for (const auto& [folder, users] : folders) {
        for (const std::string& fileName : fileNamesIn(folder, users)) {
            const std::string path = folder + "/" + fileName;
            const std::optional<Settings> settings = users ? readUsersConfigFile(path, notes) : readSystemConfigFile(path);
            if (!settings) continue;
            const auto [found, added] = files.emplace(moduleName(fileName), *settings);
            if (!added) found->second.insert(settings->begin(), settings->end());  // keeps the earlier ones
        }
    }
    return files;
}

// A "module:" value as a path: one that is not absolute is a file of p11-kit's module folder.
std::string modulePathOf(const Qeth::Platform::P11KitPlaces& places, const std::string& value)
{
    return value.front() == '/' ? value : places.modulePath + "/" + value;
}

// Whether a list of names (commas and blanks between them), as enable-in and disable-in hold,
// holds `name`.
bool listNames(const std::string& list, const std::string& name)
{
    std::size_t begin = 0;
    while ((begin = list.find_first_not_of(", \t", begin)) != std::string::npos) {
        const std::size_t end = std::min(list.find_first_of(", \t", begin), list.size());
        if (list.compare(begin, end - begin, name) == 0) return true;
        begin = end;
    }
    return false;
}

// Whether p11-kit's proxy module, run by `program`, loads the module of these settings.
bool enabledInProxy(const Settings& settings, const std::string& program)
{
    const auto named = [&](const char* setting) {
        const auto list = settings.find(setting);
        return list != settings.end() && (listNames(list->second, program) || listNames(list->second, "p11-kit-proxy"));
    };
    if (settings.count("enable-in") != 0) return named("enable-in");
    return !named("disable-in");
}

// "priority:" as p11-kit reads it (the leading number; 0 without one).
int priorityOf(const Settings& settings)
{
    const auto priority = settings.find("priority");
    return priority == settings.end() ? 0 : std::atoi(priority->second.c_str());
}

}  // namespace

namespace Qeth::Platform {

P11KitPlaces p11KitPlaces()
{
    P11KitPlaces places;
    places.systemConfig = QETH_P11KIT_SYSCONFDIR "/pkcs11/pkcs11.conf";
    places.systemFolders = {QETH_P11KIT_SYSCONFDIR "/pkcs11/modules", QETH_P11KIT_MODULE_CONFIGS};
    places.modulePath = QETH_P11KIT_MODULE_PATH;
    const bool userFiles =
        ::getuid() != 0 && ::getauxval(AT_SECURE) == 0 && std::getenv("P11_KIT_NO_USER_CONFIG") == nullptr;
    const std::string home = userFiles ? userConfigHome() : std::string();
    if (!home.empty()) {
        places.userConfig = home + "/pkcs11/pkcs11.conf";
        places.userFolder = home + "/pkcs11/modules";
    }
    return places;
}

namespace {

// The modules that p11-kit's module files name (p11KitModules), from the files already read.
std::vector<std::string> modulesOf(const P11KitPlaces& places, const std::map<std::string, Settings>& files)
{
    std::vector<std::string> modules;
    for (const auto& [name, settings] : files)
        if (const auto module = settings.find("module"); module != settings.end() && !module->second.empty())
            modules.push_back(modulePathOf(places, module->second));
    return modules;
}

// The modules that p11-kit's proxy loads (p11KitProxyModules), from the files already read.
std::vector<std::string> proxyModulesOf(const P11KitPlaces& places, const std::map<std::string, Settings>& files,
                                        const std::string& program)
{
    std::vector<std::pair<const std::string*, const Settings*>> chosen;  // name, settings
    for (const auto& [name, settings] : files) {
        const auto module = settings.find("module");
        if (module == settings.end() || module->second.empty() || settings.count("remote") != 0) continue;
        if (!enabledInProxy(settings, program)) continue;
        chosen.emplace_back(&name, &settings);
    }
    // A higher priority first, then by name (the map's order already).
    std::stable_sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) {
        return priorityOf(*a.second) > priorityOf(*b.second);
    });
    std::vector<std::string> modules;
    for (const auto& [name, settings] : chosen) modules.push_back(modulePathOf(places, settings->at("module")));
    return modules;
}

}  // namespace

std::vector<std::string> p11KitModules(const P11KitPlaces& places, std::vector<std::string>* notes)
{
    std::vector<std::string> unused;
    return modulesOf(places, p11KitModuleFiles(places, notes != nullptr ? *notes : unused));
}

std::vector<std::string> p11KitProxyModules(const P11KitPlaces& places, const std::string& program)
{
    std::vector<std::string> notes;
    return proxyModulesOf(places, p11KitModuleFiles(places, notes), program);
}

namespace {

// What the machine and the user registered, read once.
struct Registration {
    std::set<std::string> modules;        // real paths
    std::set<std::string> proxies;        // the real paths of p11-kit's proxy module
    std::vector<std::string> proxyModules;  // what a path naming the proxy stands for
    std::vector<std::string> notes;       // registered names that count for nothing, not yet handed out
};

// What the registration was read from: the data root with the identity of its tables, and
// p11-kit's places. A test changes them between runs in one process; the host, never.
std::string sourcesOf(const std::string& root, const P11KitPlaces& places)
{
    std::string sources = root;
    for (const std::string& table : {root + "/modules.map", root + "/smartcards/csps"}) {
        struct stat info {};
        if (::stat(table.c_str(), &info) == 0)
            sources += "|" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
                       std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
                       std::to_string(info.st_mtim.tv_nsec);
        else
            sources += "|-";
    }
    return sources + "|" + places.systemConfig + "|" + places.userConfig + "|" + places.userFolder + "|" +
           places.modulePath;
}

Registration readRegistration(const std::string& root, const P11KitPlaces& places)
{
    Registration read;
    // Each name reaches its file only through links that nobody else could have set.
    std::map<std::string, std::string> resolved;  // name -> real path, "" when it reaches none
    const auto resolve = [&](const std::string& name) -> const std::string& {
        const auto [found, added] = resolved.emplace(name, std::string());
        if (added) found->second = resolvedNoting(name, read.notes);
        return found->second;
    };
    for (const char* folder : {QETH_P11KIT_MODULE_PATH, QETH_P11KIT_LIBDIR})
        if (const std::string& proxy = resolve(std::string(folder) + "/p11-kit-proxy.so"); !proxy.empty())
            read.proxies.insert(proxy);

    // p11-kit's files are read once, for what they register and for what the proxy stands for.
    const std::map<std::string, Settings> files = p11KitModuleFiles(places, read.notes);
    std::vector<std::string> named = modulesOf(places, files);
    for (const std::string& table : {root + "/modules.map", root + "/smartcards/csps"})
        for (const auto& [name, value] : readTableFile(table))
            if (value.front() == '/') named.push_back(value);
    for (const std::string& name : named)
        if (const std::string& real = resolve(name); !real.empty()) read.modules.insert(real);

    for (const std::string& name : proxyModulesOf(places, files, program_invocation_short_name)) {
        const std::string& real = resolve(name);
        if (read.proxies.count(real) == 0) read.proxyModules.push_back(real.empty() ? name : real);
    }
    return read;
}

std::mutex registrationMutex;

// The registration, read again only when what it was read from changed. Called with
// registrationMutex held.
Registration& registration()
{
    static std::string readFrom;
    static Registration current;
    const std::string root = dataRoot();
    const P11KitPlaces places = p11KitPlaces();
    if (std::string sources = sourcesOf(root, places); sources != readFrom) {
        current = readRegistration(root, places);
        readFrom = std::move(sources);
    }
    return current;
}

}  // namespace

std::set<std::string> registeredModules()
{
    const std::lock_guard lock(registrationMutex);
    return registration().modules;
}

std::vector<std::string> takeRegistrationNotes()
{
    const std::lock_guard lock(registrationMutex);
    return std::exchange(registration().notes, {});
}

std::string moduleFile(const std::string& path)
{
    std::string local = isWindowsPath(path) ? localModulePath(path) : path;
    if (!local.empty() && local.find('/') == std::string::npos) {
        const std::string found = findLibraryFile(local);
        local = !found.empty() ? found : p11KitPlaces().modulePath + "/" + local;
    }
    if (local.empty()) {
        errno = ENOENT;
        return {};
    }
    return resolvedPath(local);
}

bool namesP11KitProxy(const std::string& path)
{
    const std::string file = moduleFile(path);
    const std::lock_guard lock(registrationMutex);
    return !file.empty() && registration().proxies.count(file) != 0;
}

std::vector<std::string> modulesNamedBy(const std::string& path)
{
    if (!namesP11KitProxy(path)) return {path};
    const std::lock_guard lock(registrationMutex);
    return registration().proxyModules;
}

HMODULE loadRegisteredModule(const std::string& path)
{
    refusal.clear();
    const std::string file = moduleFile(path);
    if (file.empty()) {
        const int error = errno;
        SetLastError(ERROR_MOD_NOT_FOUND);
        errno = error;
        return nullptr;
    }
    bool registered = false;
    {
        const std::lock_guard lock(registrationMutex);
        const Registration& read = registration();
        // The proxy would load modules by itself, past every check of this loader.
        if (read.proxies.count(file) != 0)
            refusal = file + " is p11-kit's proxy module, which stands for the modules that p11-kit registers";
        registered = refusal.empty() && read.modules.count(file) != 0;
    }
    if (!registered) {
        if (refusal.empty())
            refusal = file + " is not a registered module (no p11-kit module file nor table of the user names it)";
        SetLastError(ERROR_ACCESS_DENIED);
        errno = EACCES;
        return nullptr;
    }
    // The registered path, walked and opened once; the open file is what gets loaded.
    CodeFile code(file);
    if (!code.isOpen()) {
        refusal = code.refusal();
        SetLastError(refusal.empty() ? ERROR_MOD_NOT_FOUND : ERROR_ACCESS_DENIED);
        errno = code.error();
        return nullptr;
    }
    return loadCodeFile(code);
}

std::string refusedModuleReason() { return refusal; }

}  // namespace Qeth::Platform
