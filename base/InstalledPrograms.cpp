/*
 * Turns the registry's Uninstall keys into InstalledProgram records. A private RAII RegistryKey
 * opens one key read-only in a chosen view. Apart from its existence and hasValue tests, every
 * query it makes throws std::runtime_error on failure. readUninstallEntries calls readUninstallKey
 * once per root and view pair, joins the results and sorts them. readUninstallKey walks the
 * subkeys, skips system components and unnamed entries, and fills each record; when InstallDate is
 * absent it takes the date from the key's last write time through formatTimestamp.
 */
#include "base/InstalledPrograms.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <cstdio>
#include <strings.h>

namespace Qeth::Base {

namespace {

// An open registry key, read-only, closed with the object.
class RegistryKey {
public:
    // A failed open leaves key null, which exists() reports; callers test it before any query.
    RegistryKey(HKEY root, const std::string& path, REGSAM view)
    {
        if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | view, &key) != static_cast<LSTATUS>(ERROR_SUCCESS))
            key = nullptr;
    }
    ~RegistryKey()
    {
        if (key != nullptr) RegCloseKey(key);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    bool exists() const { return key != nullptr; }

    std::vector<std::string> subKeys() const
    {
        DWORD count = 0;
        DWORD longest = 0;
        // The reported longest subkey length leaves out the terminator, hence a buffer of longest
        // + 1.
        check(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              "subkeys");
        std::vector<std::string> names;
        std::vector<char> buffer(longest + 1);
        for (DWORD i = 0; i < count; ++i) {
            // length is reset on each pass because RegEnumKeyExA overwrites it with the name's
            // length, which then sizes the stored name.
            DWORD length = static_cast<DWORD>(buffer.size());
            check(RegEnumKeyExA(key, i, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr), "subkey");
            names.emplace_back(buffer.data(), length);
        }
        return names;
    }

    bool hasValue(const std::string& name) const
    {
        return RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == static_cast<LSTATUS>(ERROR_SUCCESS);
    }

    DWORD type(const std::string& name) const
    {
        DWORD valueType = REG_NONE;
        check(RegQueryValueExA(key, name.c_str(), nullptr, &valueType, nullptr, nullptr), name);
        return valueType;
    }

    // A REG_SZ value, or nothing when it is missing or of another type.
    bool readString(const std::string& name, std::string& text) const
    {
        // hasValue and type are tested first, so a missing or non-string value returns false
        // instead of throwing from check.
        if (!hasValue(name) || type(name) != REG_SZ) return false;
        DWORD size = 0;
        // The first call asks only for the byte size. The vector holds one extra zero byte, so the
        // text ends in a terminator even when the stored value has none, and strlen cuts at the
        // first zero.
        check(RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, &size), name);
        std::vector<char> data(size + 1, '\0');
        check(RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(data.data()), &size), name);
        text.assign(data.data(), std::strlen(data.data()));
        return true;
    }

    std::uint32_t readDword(const std::string& name) const
    {
        std::uint32_t value = 0;
        DWORD size = sizeof value;
        check(RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size), name);
        return value;
    }

    bool lastWriteTime(FILETIME& time) const
    {
        return RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, &time) == static_cast<LSTATUS>(ERROR_SUCCESS);
    }

private:
    static void check(LSTATUS status, const std::string& what)
    {
        if (status != static_cast<LSTATUS>(ERROR_SUCCESS))
            throw std::runtime_error("registry read failed (" + what + "): error " + std::to_string(status));
    }

    HKEY key = nullptr;
};

std::string installDateText(const std::string& text)
{
    // Only an eight-character "YYYYMMDD" text is reshaped, into "YYYY-MM-DD"; any other length
    // gives an empty date.
    if (text.size() != 8) return "";
    return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2);
}

std::string formatTime(const std::tm& time, const char* format)
{
    char text[64];
    // strftime returns 0 when the result does not fit in 64 bytes, and that gives an empty string.
    const std::size_t length = std::strftime(text, sizeof text, format, &time);
    return std::string(text, length);
}

}  // namespace

std::vector<InstalledProgram> readUninstallEntries(bool readDates)
{
    const std::string path = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    std::vector<InstalledProgram> programs;
    // The sources are read in this order: the machine's 32-bit view, its 64-bit view, then the
    // user with no view flag. An entry seen in more than one view is kept each time.
    for (const auto& [root, view] : {std::pair{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}, std::pair{HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
                                     std::pair{HKEY_CURRENT_USER, REGSAM{0}}}) {
        const auto entries = readUninstallKey(root, path, true, readDates, view);
        programs.insert(programs.end(), entries.begin(), entries.end());
    }
    // The three sources are sorted after merging, so they interleave; strcasecmp ignores ASCII
    // case, so "abc" sorts before "ABD".
    std::sort(programs.begin(), programs.end(), [](const InstalledProgram& a, const InstalledProgram& b) {
        return ::strcasecmp(a.displayName.c_str(), b.displayName.c_str()) < 0;
    });
    return programs;
}

// The unnamed third parameter is not used.
std::vector<InstalledProgram> readUninstallKey(HKEY root, const std::string& keyPath, bool, bool readDates, REGSAM view)
{
    std::vector<InstalledProgram> programs;
    const RegistryKey uninstall(root, keyPath, view);
    if (!uninstall.exists()) return programs;
    for (const std::string& name : uninstall.subKeys()) {
        const std::string entryPath = keyPath + "\\" + name;
        const RegistryKey entry(root, entryPath, view);
        if (!entry.exists()) continue;
        // An entry is skipped when SystemComponent exists and is either not a DWORD or non-zero; a
        // DWORD 0 counts as if the value were absent.
        if (entry.hasValue("SystemComponent") &&
            (entry.type("SystemComponent") != REG_DWORD || entry.readDword("SystemComponent") != 0))
            continue;
        // A DisplayName that exists but is not REG_SZ passes this test and leaves displayName
        // empty.
        if (!entry.hasValue("DisplayName")) continue;

        InstalledProgram program;
        entry.readString("DisplayName", program.displayName);
        entry.readString("DisplayVersion", program.version);
        entry.readString("DisplayIcon", program.displayIcon);
        // Without InstallLocation, the text of DisplayIcon before its last separator is used:
        // "C:\App\app.exe" gives "C:\App". An icon text with no separator is taken whole.
        if (!entry.readString("InstallLocation", program.installLocation)) {
            const std::size_t separator = program.displayIcon.find_last_of("\\/");
            program.installLocation =
                separator == std::string::npos ? program.displayIcon : program.displayIcon.substr(0, separator);
        }
        if (readDates) {
            std::string date;
            if (entry.readString("InstallDate", date)) {
                program.installDate = installDateText(date);
            } else {
                // The entry key is opened a second time to read its last write time, which format
                // 3 renders as the local date "YYYY-MM-DD".
                const RegistryKey timed(root, entryPath, view);
                FILETIME written{};
                if (timed.exists() && timed.lastWriteTime(written)) program.installDate = formatTimestamp(written, 3);
            }
        }
        entry.readString("Publisher", program.publisher);
        // Context and architecture come from the root and view of this call, not from the entry;
        // user entries, read with view 0, get an empty architecture.
        program.installationContext = root == HKEY_LOCAL_MACHINE ? "ALL_USERS" : "CURRENT_USER";
        program.architecture = view == KEY_WOW64_64KEY ? "x86_64" : view == KEY_WOW64_32KEY ? "x86" : "";
        programs.push_back(std::move(program));
    }
    return programs;
}

std::string formatTimestamp(const FILETIME& fileTime, int format)
{
    // FILETIME counts 100-nanosecond ticks in two 32-bit halves. Dividing by 10 000 000 gives
    // seconds, and subtracting 11644473600 moves them from the Windows epoch to the Unix epoch.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(fileTime.dwHighDateTime & 0xFFFFFFFFu) << 32) |
                                (fileTime.dwLowDateTime & 0xFFFFFFFFu);
    const auto seconds = static_cast<std::time_t>(static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL);
    std::tm calendar{};
    switch (format) {
    case 0: return formatTime(*localtime_r(&seconds, &calendar), "%d/%m/%Y %H:%M:%S");
    case 1: {
        char milliseconds[8];
        // Milliseconds are ticks / 10 000 mod 1000, padded to three digits: ticks 12 345 678 give
        // 1234 ms, which prints as "234".
        std::snprintf(milliseconds, sizeof milliseconds, "%03u", static_cast<unsigned>((ticks / 10000ULL) % 1000ULL));
        return formatTime(*gmtime_r(&seconds, &calendar), "%Y-%m-%dT%H:%M:%S") + "." + milliseconds + "Z";
    }
    case 2: return formatTime(*gmtime_r(&seconds, &calendar), "%d/%m/%Y %H:%M:%S");
    case 3: return formatTime(*localtime_r(&seconds, &calendar), "%Y-%m-%d");
    case 4: return formatTime(*localtime_r(&seconds, &calendar), "%Y_%m_%d");
    default: {
        localtime_r(&seconds, &calendar);
        const std::time_t back = std::mktime(&calendar);
        return formatTime(*gmtime_r(&back, &calendar), "%d/%m/%Y %H:%M:%S");
    }
    }
}

}  // namespace Qeth::Base
