/*
 * Implements read-only registry access by combining two sources: Uninstall keys built from the
 * dpkg database, and folders and files under the layer's data directory. resolve asks packageNode
 * first and directoryNode second, so directory values overwrite package values of the same name;
 * it then sorts the combined subkeys and removes duplicates. Both sources are read once per
 * process through readOnce. RegOpenKeyExA stores that merged Node in a heap OpenKey and hands out
 * the pointer as the HKEY. The pointer is recorded in openKeys until RegCloseKey deletes it. The
 * enumeration and query calls read only that snapshot, except when RegEnumKeyExA resolves a
 * child's last-write time.
 */
#include "platform/wbem/Registry.h"

#include "platform/Internal.h"
#include "platform/wbem/FactCache.h"
#include "platform/Platform.h"
#include "platform/wbem/SystemFacts.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using Qeth::Platform::equalsIgnoringCase;

namespace {

enum class Hive { LocalMachine64, LocalMachine32, CurrentUser };

struct RegValue {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
};

// What a key holds when it is opened.
struct Node {
    // Sorted case-insensitively and without duplicates once resolve has run.
    std::vector<std::string> subKeys;
    std::vector<RegValue> values;
    // Zero unless a package or the data directory supplies a time.
    FILETIME lastWrite{};
};

struct OpenKey {
    Hive hive;
    // The key's components from the hive root, without separators, as given by the caller; they
    // are not lowercased.
    std::vector<std::string> path;
    Node node;
};

std::mutex keysMutex;
// Holds the handles issued and not yet closed. lookup and RegCloseKey refuse any pointer that is
// not listed here.
std::set<const OpenKey*> openKeys;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive only for ASCII letters. Other bytes, including UTF-8 sequences, compare by
// their char value.
bool lessName(const std::string& a, const std::string& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lowerAscii(x) < lowerAscii(y); });
}

// Empty components are dropped. For example, "\\Software\\\\Microsoft\\" splits into {"Software",
// "Microsoft"}.
std::vector<std::string> splitPath(const std::string& text)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == '\\') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const { return lessName(a, b); }
};

// The Uninstall keys that the dpkg database gives: the installed packages of each machine view by
// name (without regard to ASCII case), and the database's last change.
struct PackageKeys {
    FILETIME databaseTime{};
    std::map<std::string, Qeth::Platform::System::InstalledPackage, NameLess> native;  // 64-bit view
    std::map<std::string, Qeth::Platform::System::InstalledPackage, NameLess> x86;     // 32-bit view
};

PackageKeys readPackageKeys()
{
    namespace System = Qeth::Platform::System;
    PackageKeys keys;
    struct stat info {};
    // A missing status file leaves info zeroed, so databaseTime becomes whatever fileTime makes of
    // a zero timestamp.
    if (::stat(System::path("/var/lib/dpkg/status").c_str(), &info) != 0) info = {};
    keys.databaseTime = System::fileTime(info.st_mtim);
    // The 64-bit view holds the machine's own packages and those of every architecture; the
    // 32-bit view the i386 packages of a machine that is not i386 itself.
    const std::string native = System::nativePackageArchitecture();
    for (const auto& package : System::installedPackages()) {
        // emplace keeps the first package seen under a name. A later package whose name differs
        // only in ASCII case is dropped.
        if (package.architecture == native || package.architecture == "all") keys.native.emplace(package.name, package);
        else if (package.architecture == "i386" && native != "i386") keys.x86.emplace(package.name, package);
    }
    return keys;
}

// Built once per process (platform/wbem/FactCache.h), like the facts it is made of.
const PackageKeys& packageKeys()
{
    // Keyed by the machine root, so each machine root gets its own package table.
    return Qeth::Platform::readOnce<readPackageKeys>(Qeth::Platform::System::path(""));
}

const std::vector<std::string> uninstallPath = {"Software", "Microsoft", "Windows", "CurrentVersion", "Uninstall"};

// The part of a key that the dpkg database gives. False when the database has no such key.
bool packageNode(Hive hive, const std::vector<std::string>& path, Node& node)
{
    // Only paths up to one level below Uninstall can come from packages. The current user has
    // none.
    if (hive == Hive::CurrentUser || path.size() > uninstallPath.size() + 1) return false;
    // Compares only the components the path has. A path that is a prefix of the Uninstall path
    // matches.
    for (std::size_t i = 0; i < path.size() && i < uninstallPath.size(); ++i)
        if (!equalsIgnoringCase(path[i], uninstallPath[i])) return false;
    const PackageKeys& keys = packageKeys();
    const auto& view = hive == Hive::LocalMachine64 ? keys.native : keys.x86;
    node.lastWrite = keys.databaseTime;
    // Example: {"Software", "Microsoft"} has size 2, so the node gets the single subkey "Windows".
    // The empty root path gets "Software".
    if (path.size() < uninstallPath.size()) {
        node.subKeys.push_back(uninstallPath[path.size()]);
        return true;
    }
    // The Uninstall key itself lists every package in the chosen view, already in case-insensitive
    // order.
    if (path.size() == uninstallPath.size()) {
        for (const auto& [name, package] : view) node.subKeys.push_back(name);
        return true;
    }
    const auto found = view.find(path.back());
    if (found == view.end()) return false;
    const auto& package = found->second;
    // REG_SZ data carries its terminating zero, so the data size that RegQueryValueExA reports
    // includes it.
    node.values.push_back({"DisplayName", REG_SZ, package.name + '\0'});
    if (!package.version.empty()) node.values.push_back({"DisplayVersion", REG_SZ, package.version + '\0'});
    if (!package.maintainer.empty()) node.values.push_back({"Publisher", REG_SZ, package.maintainer + '\0'});
    // When the package's file list has a time, it replaces the database time as the entry's
    // last-write time.
    if (const auto listTime = Qeth::Platform::System::packageListTime(package)) node.lastWrite = *listTime;
    return true;
}

std::string hiveDirectory(Hive hive)
{
    const std::string base = Qeth::Platform::dataRoot() + "/registry/";
    switch (hive) {
    case Hive::LocalMachine64: return base + "HKEY_LOCAL_MACHINE/64bit";
    case Hive::LocalMachine32: return base + "HKEY_LOCAL_MACHINE/32bit";
    case Hive::CurrentUser: return base + "HKEY_CURRENT_USER";
    }
    // Reached only for a Hive value outside the three enumerators.
    return base;
}

std::optional<RegValue> valueFromFile(const fs::path& file)
{
    const std::string fileName = file.filename().string();
    // The last dot separates name from type, so "my.value.sz" gives the name "my.value" and the
    // type "sz". A file without a dot is not a value.
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    RegValue value;
    value.name = fileName.substr(0, dot);
    const std::string type = fileName.substr(dot + 1);
    if (type == "sz" || type == "expand_sz") {
        value.type = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
        value.data = text + '\0';
    } else if (type == "dword") {
        errno = 0;
        char* end = nullptr;
        // Base 0 accepts decimal, 0x hexadecimal and leading-0 octal. Text after the digits, such
        // as a trailing newline, is ignored.
        const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
        if (errno != 0 || end == text.c_str() || number > 0xFFFFFFFFULL) return std::nullopt;
        const auto dword = static_cast<std::uint32_t>(number);
        value.type = REG_DWORD;
        // The four bytes are stored in the machine's byte order.
        value.data.assign(reinterpret_cast<const char*>(&dword), sizeof dword);
    } else if (type == "multi_sz") {
        value.type = REG_MULTI_SZ;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) value.data += line + '\0';
        value.data += '\0';
    } else if (type == "binary") {
        value.type = REG_BINARY;
        value.data = text;
    } else {
        return std::nullopt;
    }
    return value;
}

// What the layer's data directory holds for a key: its folder's time, subkeys and values.
struct DirectoryKey {
    std::optional<FILETIME> written;
    std::vector<std::string> subKeys;
    std::vector<RegValue> values;
};

std::optional<DirectoryKey> readDirectoryKey(Hive hive, const std::vector<std::string>& path)
{
    std::error_code error;
    fs::path dir = hiveDirectory(hive);
    if (!fs::is_directory(dir, error)) return std::nullopt;
    for (const std::string& part : path) {
        std::optional<fs::path> match;
        // Folder names are matched case-insensitively. If several match, the last one the iterator
        // reports wins. An iteration error ends the search as if nothing had matched.
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
            if (it->is_directory(error) && equalsIgnoringCase(it->path().filename().string(), part)) match = it->path();
        if (!match) return std::nullopt;
        dir = *match;
    }
    DirectoryKey key;
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0) key.written = Qeth::Platform::System::fileTime(info.st_mtim);
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        // Folders are subkeys and files are values. Files that valueFromFile rejects are skipped
        // silently.
        if (it->is_directory(error)) key.subKeys.push_back(it->path().filename().string());
        else if (auto value = valueFromFile(it->path())) key.values.push_back(std::move(*value));
    }
    return key;
}

// The part of a key that the layer's data directory gives, read once per process
// (platform/wbem/FactCache.h); its values replace the package's of the same name. False when the
// directory has no such key.
bool directoryNode(Hive hive, const std::vector<std::string>& path, Node& node)
{
    // The cache key lowercases the path, so "Software" and "SOFTWARE" share one cached reading of
    // the same folder.
    std::string name = hiveDirectory(hive);
    for (const std::string& part : path) {
        name += '\\';
        std::transform(part.begin(), part.end(), std::back_inserter(name), lowerAscii);
    }
    // Cached per key for the process, so folders or files changed later are not seen.
    const auto& key = Qeth::Platform::readOnce<readDirectoryKey>(name, hive, path);
    if (!key) return false;
    // The directory's time overrides the package time whenever the folder could be stat'ed.
    if (key->written) node.lastWrite = *key->written;
    node.subKeys.insert(node.subKeys.end(), key->subKeys.begin(), key->subKeys.end());
    for (const RegValue& value : key->values) {
        // Removes any value with the same name, regardless of ASCII case, before adding the
        // directory's one. Example: a file named displayname.sz replaces the package's
        // DisplayName.
        node.values.erase(std::remove_if(node.values.begin(), node.values.end(),
                                         [&](const RegValue& v) { return equalsIgnoringCase(v.name, value.name); }),
                          node.values.end());
        node.values.push_back(value);
    }
    return true;
}

std::optional<Node> resolve(Hive hive, const std::vector<std::string>& path)
{
    Node node;
    // Both sources are always consulted. The order matters because directoryNode overwrites values
    // that packageNode added.
    const bool fromPackages = packageNode(hive, path, node);
    const bool fromDirectory = directoryNode(hive, path, node);
    if (!fromPackages && !fromDirectory) return std::nullopt;
    std::sort(node.subKeys.begin(), node.subKeys.end(), lessName);
    // std::unique keeps the first of each run of names equal apart from ASCII case. For example, a
    // package "Foo" and a folder "foo" list once as "Foo".
    node.subKeys.erase(std::unique(node.subKeys.begin(), node.subKeys.end(), equalsIgnoringCase), node.subKeys.end());
    return node;
}

bool predefined(HKEY key) { return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER; }

Hive hiveOf(HKEY root, REGSAM desired)
{
    if (root == HKEY_CURRENT_USER) return Hive::CurrentUser;
    // Any key other than HKEY_CURRENT_USER is treated as HKEY_LOCAL_MACHINE. The 32-bit view is
    // chosen only when KEY_WOW64_32KEY is set.
    return (desired & KEY_WOW64_32KEY) != 0 ? Hive::LocalMachine32 : Hive::LocalMachine64;
}

// The open key behind a handle (a predefined root is opened on the spot).
std::shared_ptr<const OpenKey> lookup(HKEY key)
{
    // Predefined roots are never stored in openKeys. They are resolved again on each call, always
    // in the 64-bit view, and returned even when neither source has a root node.
    if (predefined(key)) {
        auto root = std::make_shared<OpenKey>();
        root->hive = hiveOf(key, 0);
        if (auto node = resolve(root->hive, {})) root->node = *node;
        return root;
    }
    const std::lock_guard<std::mutex> lock(keysMutex);
    const auto* open = reinterpret_cast<const OpenKey*>(key);
    if (openKeys.count(open) == 0) return nullptr;
    // The deleter does nothing, because the OpenKey belongs to openKeys until RegCloseKey deletes
    // it.
    return std::shared_ptr<const OpenKey>(open, [](const OpenKey*) {});
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM desired, PHKEY result)
{
    if (result == nullptr) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    // Bits 0x2 and 0x4 request setting values and creating subkeys. Read rights and the WOW64 view
    // bits pass.
    if ((desired & 0x0006) != 0) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);  // set value, create subkey
    auto opened = std::make_unique<OpenKey>();
    if (predefined(key)) {
        opened->hive = hiveOf(key, desired);
    } else {
        const auto parent = lookup(key);
        if (!parent) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
        opened->hive = parent->hive;
        opened->path = parent->path;
    }
    // A null or empty subKey opens a new handle to the same key.
    for (const std::string& part : splitPath(subKey != nullptr ? subKey : "")) opened->path.push_back(part);
    auto node = resolve(opened->hive, opened->path);
    if (!node) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    // The node is a snapshot: later reads through this handle do not resolve the key again.
    opened->node = std::move(*node);
    const std::lock_guard<std::mutex> lock(keysMutex);
    openKeys.insert(opened.get());
    *result = reinterpret_cast<HKEY>(opened.release());
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

LSTATUS RegCloseKey(HKEY key)
{
    if (predefined(key)) return static_cast<LSTATUS>(ERROR_SUCCESS);
    const std::lock_guard<std::mutex> lock(keysMutex);
    const auto* open = reinterpret_cast<const OpenKey*>(key);
    if (openKeys.erase(open) == 0) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    delete open;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD, LPSTR, LPDWORD classLength,
                      PFILETIME lastWriteTime)
{
    const auto open = lookup(key);
    if (!open) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    if (name == nullptr || nameLength == nullptr) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    if (index >= open->node.subKeys.size()) return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
    const std::string& subKey = open->node.subKeys[index];
    // *nameLength is read as a capacity that includes the terminator. On success it is set to the
    // length without it. For example, "Foo" needs at least 4 and reports 3.
    if (subKey.size() + 1 > *nameLength) return static_cast<LSTATUS>(ERROR_MORE_DATA);
    std::memcpy(name, subKey.c_str(), subKey.size() + 1);
    *nameLength = static_cast<DWORD>(subKey.size());
    if (classLength != nullptr) *classLength = 0;
    if (lastWriteTime != nullptr) {
        std::vector<std::string> path = open->path;
        path.push_back(subKey);
        // The child is resolved again, through the cached readings. A child that cannot be
        // resolved reports a zero time.
        const auto child = resolve(open->hive, path);
        *lastWriteTime = child ? child->lastWrite : FILETIME{};
    }
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataSize)
{
    const auto open = lookup(key);
    if (!open) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    if (data != nullptr && dataSize == nullptr) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    // A null name asks for the value with an empty name.
    const std::string wanted = valueName != nullptr ? valueName : "";
    for (const RegValue& value : open->node.values) {
        if (!equalsIgnoringCase(value.name, wanted)) continue;
        if (type != nullptr) *type = value.type;
        // With no size pointer, only the type is reported.
        if (dataSize == nullptr) return static_cast<LSTATUS>(ERROR_SUCCESS);
        const DWORD needed = static_cast<DWORD>(value.data.size());
        // A null data pointer with a size pointer is a size query: it succeeds and reports the
        // bytes needed.
        if (data != nullptr && *dataSize < needed) {
            *dataSize = needed;
            return static_cast<LSTATUS>(ERROR_MORE_DATA);
        }
        if (data != nullptr) std::memcpy(data, value.data.data(), value.data.size());
        *dataSize = needed;
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    }
    return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
}

LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR, LPDWORD classLength, LPDWORD, LPDWORD subKeys, LPDWORD maxSubKeyLength,
                         LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                         LPDWORD securityDescriptorSize, PFILETIME lastWriteTime)
{
    const auto open = lookup(key);
    if (!open) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    const Node& node = open->node;
    if (classLength != nullptr) *classLength = 0;
    if (subKeys != nullptr) *subKeys = static_cast<DWORD>(node.subKeys.size());
    if (maxSubKeyLength != nullptr) {
        *maxSubKeyLength = 0;
        // Lengths are in bytes without the terminator. Value data sizes include the string
        // terminators stored in the data.
        for (const std::string& name : node.subKeys) *maxSubKeyLength = std::max<DWORD>(*maxSubKeyLength, name.size());
    }
    if (maxClassLength != nullptr) *maxClassLength = 0;
    if (values != nullptr) *values = static_cast<DWORD>(node.values.size());
    if (maxValueNameLength != nullptr || maxValueLength != nullptr) {
        DWORD longestName = 0, longestData = 0;
        for (const RegValue& value : node.values) {
            longestName = std::max<DWORD>(longestName, value.name.size());
            longestData = std::max<DWORD>(longestData, value.data.size());
        }
        if (maxValueNameLength != nullptr) *maxValueNameLength = longestName;
        if (maxValueLength != nullptr) *maxValueLength = longestData;
    }
    if (securityDescriptorSize != nullptr) *securityDescriptorSize = 0;
    // The time stored when the handle was opened, or the root's current time for a predefined
    // root.
    if (lastWriteTime != nullptr) *lastWriteTime = node.lastWrite;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}
