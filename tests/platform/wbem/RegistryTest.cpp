/*
 * Tests the layer's read-only registry, whose Uninstall keys are built from the installed packages
 * and from a data directory of the machine tree. subKeys enumerates by index until
 * ERROR_NO_MORE_ITEMS. value asks for a size first and then for the data. open wraps RegOpenKeyExA
 * with the status it expects. Two helpers bring FILETIME and Unix seconds to the same 100-ns tick
 * count so last-write times can be compared. The tests cover the 64-bit, 32-bit and default views,
 * case-insensitive names, value types taken from file suffixes, overrides by the data directory,
 * and refused writes and handles.
 */
#include "platform/wbem/Registry.h"
#include "tests/support/MachineTree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Qeth::Test::MachineTree;

// Relative to a hive: tests open it under HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER.
const char* const uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::vector<std::string> subKeys(HKEY key)
{
    std::vector<std::string> names;
    // length goes in as the buffer size and comes back as the characters written, without the NUL;
    // that count builds each name.
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD length = sizeof name;
        const LSTATUS status = RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
        // Any status other than success or the end marker is reported and stops the loop, so it
        // cannot spin on a failing index.
        EXPECT_EQ(status, static_cast<LSTATUS>(ERROR_SUCCESS));
        if (status != static_cast<LSTATUS>(ERROR_SUCCESS)) break;
        names.emplace_back(name, length);
    }
    return names;
}

// The value's type and bytes; ERROR_FILE_NOT_FOUND gives type REG_NONE.
std::pair<DWORD, std::string> value(HKEY key, const char* name)
{
    DWORD type = REG_NONE;
    DWORD size = 0;
    // Any failing status, not only a missing value, gives REG_NONE and empty data.
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != static_cast<LSTATUS>(ERROR_SUCCESS)) return {REG_NONE, ""};
    // For string types the size includes the terminating NUL, which is why expectations read like
    // "bash\0" with length 5.
    std::string data(size, '\0');
    // The type is already known from the first call, so this one passes null for it.
    EXPECT_EQ(RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(data.data()), &size),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    return {type, data};
}

// Returns whatever the call left in key: nullptr unless the open filled it. On a mismatch the path
// is printed with the failure.
HKEY open(HKEY root, const std::string& path, REGSAM view, LSTATUS expected = ERROR_SUCCESS)
{
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | view, &key), expected) << path;
    return key;
}

std::uint64_t ticks(const FILETIME& time)
{
    // Joins the high and low DWORDs into one 64-bit count of 100-ns ticks.
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Shifts by the 11644473600 seconds between the FILETIME epoch and the Unix epoch, then scales by
// 10^7 ticks per second; for example, Unix 0 gives 116444736000000000.
std::uint64_t ticksOfUnix(std::time_t seconds) { return (static_cast<std::uint64_t>(seconds) + 11644473600ULL) * 10000000ULL; }

class Registry : public ::testing::Test {
protected:
    void SetUp() override { Qeth::Test::buildStandardMachine(machine); }
    MachineTree machine;
};

TEST_F(Registry, UninstallKeysListTheInstalledPackagesByView)
{
    // The 64-bit view and the default view (flag 0) list the same packages; the 32-bit view lists
    // a separate set.
    HKEY native = open(HKEY_LOCAL_MACHINE, uninstall, KEY_WOW64_64KEY);
    EXPECT_EQ(subKeys(native), (std::vector<std::string>{"bash", "tzdata"}));
    RegCloseKey(native);
    // Mixed case in the path still reaches the key, so path parts match without regard to case.
    HKEY byDefault = open(HKEY_LOCAL_MACHINE, "SOFTWARE\\microsoft\\Windows\\CurrentVersion\\Uninstall", 0);
    EXPECT_EQ(subKeys(byDefault), (std::vector<std::string>{"bash", "tzdata"}));
    RegCloseKey(byDefault);
    HKEY x86 = open(HKEY_LOCAL_MACHINE, uninstall, KEY_WOW64_32KEY);
    EXPECT_EQ(subKeys(x86), (std::vector<std::string>{"libc6"}));
    RegCloseKey(x86);
    // The standard machine has no Uninstall key for the current user, and no package named
    // oldtool.
    open(HKEY_CURRENT_USER, uninstall, 0, ERROR_FILE_NOT_FOUND);
    open(HKEY_LOCAL_MACHINE, std::string(uninstall) + "\\oldtool", KEY_WOW64_64KEY, ERROR_FILE_NOT_FOUND);

    // Keys are reached step by step too.
    HKEY software = open(HKEY_LOCAL_MACHINE, "Software", KEY_WOW64_64KEY);
    // Only Microsoft sits under Software in the 64-bit view.
    EXPECT_EQ(subKeys(software), (std::vector<std::string>{"Microsoft"}));
    // A path relative to the already open Software key reaches the same package entry.
    HKEY below = open(software, "Microsoft\\Windows\\CurrentVersion\\Uninstall\\tzdata", 0);
    EXPECT_EQ(value(below, "DisplayName"), (std::pair<DWORD, std::string>{REG_SZ, std::string("tzdata\0", 7)}));
    RegCloseKey(below);
    RegCloseKey(software);
}

TEST_F(Registry, PackageEntriesHoldNameVersionPublisherAndTheFileListTime)
{
    HKEY bash = open(HKEY_LOCAL_MACHINE, std::string(uninstall) + "\\bash", KEY_WOW64_64KEY);
    EXPECT_EQ(value(bash, "DisplayName"), (std::pair<DWORD, std::string>{REG_SZ, std::string("bash\0", 5)}));
    // The lower-case value name still matches DisplayVersion.
    EXPECT_EQ(value(bash, "displayversion").second, std::string("5.2.15-2+b2\0", 12));
    EXPECT_EQ(value(bash, "Publisher").second, std::string("Matthias Klose\0", 15));
    // InstallDate is not provided, so the helper reports REG_NONE.
    EXPECT_EQ(value(bash, "InstallDate").first, REG_NONE);

    // A buffer too small asks for the size needed.
    char small[4];
    DWORD size = sizeof small;
    // A 4-byte buffer gets ERROR_MORE_DATA, and size is set to the 12 bytes the version needs with
    // its NUL.
    EXPECT_EQ(RegQueryValueExA(bash, "DisplayVersion", nullptr, nullptr, reinterpret_cast<LPBYTE>(small), &size),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 12u);

    FILETIME written{};
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyA(bash, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, &written),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    // Exactly three values: DisplayName, DisplayVersion and Publisher.
    EXPECT_EQ(values, 3u);
    // The last-write time is compared as ticks against the Unix time converted by ticksOfUnix.
    EXPECT_EQ(ticks(written), ticksOfUnix(1673784000));
    EXPECT_EQ(RegCloseKey(bash), static_cast<LSTATUS>(ERROR_SUCCESS));
    // A second close of the same key is refused.
    EXPECT_EQ(RegCloseKey(bash), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
}

TEST_F(Registry, KeysOfTheDataDirectoryJoinThePackagesWithTypedValues)
{
    // The layout is registry/<hive>/<view>/<key path>/<value>.<type>; the suffix after the dot
    // picks the registry type.
    const std::string entry = "registry/HKEY_LOCAL_MACHINE/64bit/Software/Microsoft/Windows/CurrentVersion/Uninstall/App";
    machine.data(entry + "/DisplayName.sz", "App");
    machine.data(entry + "/DisplayVersion.expand_sz", "%VERSION%");
    // "0x1" is read as a number and stored as a little-endian DWORD: 01 00 00 00.
    machine.data(entry + "/SystemComponent.dword", "0x1");
    // Newline-ended lines become NUL-ended strings plus a closing NUL: "a\nb\n" gives "a\0b\0\0",
    // 5 bytes.
    machine.data(entry + "/Paths.multi_sz", "a\nb\n");
    // Binary data is kept byte for byte, embedded NUL included.
    machine.data(entry + "/Blob.binary", std::string("\x01\x00\x02", 3));
    // Gives bash a Publisher value that must win over the package's own.
    machine.data("registry/HKEY_LOCAL_MACHINE/64bit/Software/Microsoft/Windows/CurrentVersion/Uninstall/bash/Publisher.sz",
                 "Someone Else");
    // The entry directory's modification time becomes the key's last-write time, checked below.
    MachineTree::touch(machine.dataRoot + "/" + entry, 1700000000);

    HKEY native = open(HKEY_LOCAL_MACHINE, uninstall, KEY_WOW64_64KEY);
    // Keys from the data directory are merged with the packages' keys in one listing.
    EXPECT_EQ(subKeys(native), (std::vector<std::string>{"App", "bash", "tzdata"}));
    RegCloseKey(native);

    // Opened as "APP", so the directory's key name also matches without regard to case.
    HKEY app = open(HKEY_LOCAL_MACHINE, std::string(uninstall) + "\\APP", KEY_WOW64_64KEY);
    EXPECT_EQ(value(app, "DisplayName"), (std::pair<DWORD, std::string>{REG_SZ, std::string("App\0", 4)}));
    // Only the type is checked; the data is not compared here.
    EXPECT_EQ(value(app, "DisplayVersion").first, REG_EXPAND_SZ);
    EXPECT_EQ(value(app, "SystemComponent"), (std::pair<DWORD, std::string>{REG_DWORD, std::string("\x01\x00\x00\x00", 4)}));
    EXPECT_EQ(value(app, "Paths"), (std::pair<DWORD, std::string>{REG_MULTI_SZ, std::string("a\0b\0\0", 5)}));
    EXPECT_EQ(value(app, "Blob"), (std::pair<DWORD, std::string>{REG_BINARY, std::string("\x01\x00\x02", 3)}));
    FILETIME written{};
    RegQueryInfoKeyA(app, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &written);
    EXPECT_EQ(ticks(written), ticksOfUnix(1700000000));
    RegCloseKey(app);

    // The directory's value replaces the package's of the same name; the others stay.
    HKEY bash = open(HKEY_LOCAL_MACHINE, std::string(uninstall) + "\\bash", KEY_WOW64_64KEY);
    EXPECT_EQ(value(bash, "Publisher").second, std::string("Someone Else\0", 13));
    EXPECT_EQ(value(bash, "DisplayName").second, std::string("bash\0", 5));
    RegCloseKey(bash);

    // The user's hive and the 32-bit view are separate folders.
    machine.data("registry/HKEY_CURRENT_USER/Software/Microsoft/Windows/CurrentVersion/Uninstall/Mine/DisplayName.sz", "Mine");
    HKEY user = open(HKEY_CURRENT_USER, uninstall, 0);
    EXPECT_EQ(subKeys(user), (std::vector<std::string>{"Mine"}));
    RegCloseKey(user);
    HKEY x86 = open(HKEY_LOCAL_MACHINE, uninstall, KEY_WOW64_32KEY);
    // Entries in the 64bit folder leave the 32-bit view unchanged.
    EXPECT_EQ(subKeys(x86), (std::vector<std::string>{"libc6"}));
    RegCloseKey(x86);
}

TEST_F(Registry, WritesAndBadHandlesAreRefused)
{
    HKEY key = nullptr;
    // Asking for a right beyond KEY_READ is refused with ERROR_ACCESS_DENIED.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, uninstall, 0, KEY_READ | 0x0002, &key), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    int notAKey = 0;
    DWORD size = 0;
    // An address that is not a key handle from the layer gives ERROR_INVALID_HANDLE rather than
    // being read.
    EXPECT_EQ(RegQueryValueExA(reinterpret_cast<HKEY>(&notAKey), "x", nullptr, nullptr, nullptr, &size),
              static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
    HKEY native = open(HKEY_LOCAL_MACHINE, uninstall, KEY_WOW64_64KEY);
    char name[2];
    DWORD length = sizeof name;
    // A 2-char buffer is too small for the first subkey name, so enumeration reports
    // ERROR_MORE_DATA.
    EXPECT_EQ(RegEnumKeyExA(native, 0, name, &length, nullptr, nullptr, nullptr, nullptr), static_cast<LSTATUS>(ERROR_MORE_DATA));
    RegCloseKey(native);
}

}  // namespace
