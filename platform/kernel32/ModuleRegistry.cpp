#include "platform/kernel32/ModuleRegistry.h"

#include "platform/Platform.h"
#include "platform/kernel32/CodeFile.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A configuration file of the user's, which says what modules may be loaded: read only when it and
// every folder above it are safe from other users, through the open file that was checked, as a
// module is (Qeth::Platform::CodeFile), never through its path again. None when it is refused,
// missing or not a regular file.
std::optional<Settings> readUsersConfigFile(const std::string& path)
{
    const std::string resolved = Qeth::Platform::resolvedPath(path);
    if (resolved.empty()) return std::nullopt;
    const Qeth::Platform::CodeFile file(resolved);
    std::vector<unsigned char> bytes;
    if (!file.readAll(bytes)) return std::nullopt;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    return readConfig(in);
}

std::optional<Settings> readConfigFile(const std::string& path, bool users)
{
    return users ? readUsersConfigFile(path) : readSystemConfigFile(path);
}

enum class UserConfig { None, Merge, Only, Invalid };

UserConfig userConfigMode(const Settings& settings, UserConfig otherwise)
{
    const auto found = settings.find("user-config");
    if (found == settings.end()) return otherwise;
    if (found->second == "none") return UserConfig::None;
    if (found->second == "merge") return UserConfig::Merge;
    if (found->second == "only") return UserConfig::Only;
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

std::vector<std::string> p11KitModules(const P11KitPlaces& places)
{
    // p11-kit loads no module at all with a mode it does not know.
    UserConfig mode = userConfigMode(readConfigFile(places.systemConfig, false).value_or(Settings()), UserConfig::Merge);
    if (mode == UserConfig::Invalid) return {};
    if (mode != UserConfig::None && !places.userConfig.empty())
        if (const std::optional<Settings> users = readConfigFile(places.userConfig, true))
            mode = userConfigMode(*users, mode);
    if (mode == UserConfig::Invalid) return {};

    std::vector<std::pair<std::string, bool>> folders;  // folder, whether it is the user's
    if (mode != UserConfig::None && !places.userFolder.empty()) folders.emplace_back(places.userFolder, true);
    if (mode != UserConfig::Only)
        for (const std::string& folder : places.systemFolders) folders.emplace_back(folder, false);

    std::map<std::string, std::string> decided;  // module name -> "module:" value
    for (const auto& [folder, users] : folders) {
        DIR* listing = ::opendir(folder.c_str());
        if (listing == nullptr) continue;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string fileName = entry->d_name;
            if (fileName == "." || fileName == "..") continue;
            const std::optional<Settings> settings = readConfigFile(folder + "/" + fileName, users);
            if (!settings) continue;
            const auto module = settings->find("module");
            if (module != settings->end()) decided.emplace(moduleName(fileName), module->second);
        }
        ::closedir(listing);
    }

    std::vector<std::string> modules;
    for (const auto& [name, value] : decided) {
        if (value.empty()) continue;
        modules.push_back(value.front() == '/' ? value : places.modulePath + "/" + value);
    }
    return modules;
}

std::set<std::string> registeredModules()
{
    std::vector<std::string> named = p11KitModules(p11KitPlaces());
    // p11-kit's own proxy module loads only the modules that p11-kit's configuration registers.
    for (const char* folder : {QETH_P11KIT_MODULE_PATH, QETH_P11KIT_LIBDIR})
        named.push_back(std::string(folder) + "/p11-kit-proxy.so");
    for (const std::string& table : {dataRoot() + "/modules.map", dataRoot() + "/smartcards/csps"})
        for (const auto& [name, value] : readTableFile(table))
            if (value.front() == '/') named.push_back(value);
    std::set<std::string> modules;
    for (const std::string& path : named)
        if (const std::string real = resolvedPath(path); !real.empty()) modules.insert(real);
    return modules;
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
    if (registeredModules().count(file) == 0) {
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
