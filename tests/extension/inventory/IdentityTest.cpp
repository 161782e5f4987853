#include "base/InstalledPrograms.h"
#include "base/MachineIdentity.h"
#include "platform/Platform.h"
#include "tests/support/MachineTree.h"
#include "tests/support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <Poco/Environment.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace {

using namespace Qeth::Base;
using Qeth::Test::MachineTree;
using Qeth::Test::ScopedEnvironment;
using Qeth::Test::ScopedTimeZone;

// The CPUID leaf 1 signature that /proc/cpuinfo's family, model and stepping stand for.
std::string signatureFromCpuinfo()
{
    std::ifstream in("/proc/cpuinfo");
    std::map<std::string, unsigned> values;
    std::string line;
    while (std::getline(in, line) && !line.empty()) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key == "cpu family" || key == "model" || key == "stepping") values[key] = std::stoul(line.substr(colon + 1));
    }
    const unsigned family = values["cpu family"], model = values["model"], stepping = values["stepping"];
    const unsigned baseFamily = family >= 15 ? 15 : family;
    const unsigned extendedFamily = family >= 15 ? family - 15 : 0;
    const bool extendedModel = family == 6 || family >= 15;
    const unsigned eax = extendedFamily << 20 | (extendedModel ? (model >> 4) << 16 : 0) | baseFamily << 8 |
                         (extendedModel ? model & 0xF : model) << 4 | (stepping & 0xF);
    char text[9];
    std::snprintf(text, sizeof text, "%08X", eax);
    return text;
}

TEST(MachineIdentity, ProcessorSignatureIsCpuidLeafOneEaxInEightDigits)
{
    MachineIdentity identity;
    const std::string signature = identity.getProcessorInfoAndFeatureBits();
    EXPECT_TRUE(std::regex_match(signature, std::regex("[0-9A-F]{8}"))) << signature;
    EXPECT_EQ(signature, signatureFromCpuinfo());
    EXPECT_EQ(&identity.getProcessorInfoAndFeatureBits(), &identity.processorInfoAndFeatureBits);
    EXPECT_EQ(identity.osName, Qeth::Platform::operatingSystemName());
    EXPECT_EQ(identity.osName, "Linux");
}

TEST(MachineIdentity, DiskSerialOfDriveZeroTrimmedOrNothing)
{
    // The layer reads a machine's facts once, so each state of the disk is a machine of its own.
    const auto diskZero = [](const MachineTree& machine, const std::string& udev) {
        const std::string disk = "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
        machine.file(disk + "/block/sda/dev", "8:0\n");
        machine.link(disk + "/block/sda/device", "../../../0:0:0:0");
        machine.link("/sys/block/sda", "../devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda");
        machine.file("/run/udev/data/b8:0", udev);
    };
    MachineIdentity identity;
    {
        MachineTree none;
        EXPECT_TRUE(identity.getDiskSerialNumbers().empty());  // no drive 0
    }
    {
        MachineTree machine;
        diskZero(machine, "E:ID_SERIAL_SHORT= \t WD-1 X  \n");
        EXPECT_EQ(readPhysicalDriveSerialNumber("0"), " \t WD-1 X  ");
        EXPECT_EQ(readPhysicalDriveSerialNumber("1"), "");
        // Read again, since nothing was found before; then kept.
        EXPECT_EQ(identity.getDiskSerialNumbers(), std::vector<std::string>{"WD-1 X"});
    }
    {
        MachineTree other;
        diskZero(other, "E:ID_SERIAL_SHORT=OTHER\n");
        EXPECT_EQ(identity.getDiskSerialNumbers(), std::vector<std::string>{"WD-1 X"});
    }
    {
        MachineTree blank;
        diskZero(blank, "E:ID_SERIAL_SHORT=   \n");
        EXPECT_EQ(MachineIdentity().getDiskSerialNumbers(), std::vector<std::string>{""});
    }
    MachineTree unnamed;
    diskZero(unnamed, "E:ID_MODEL=no serial\n");
    EXPECT_TRUE(MachineIdentity().getDiskSerialNumbers().empty());
}

TEST(MachineIdentity, NetworkInterfacesAreThoseOfTheNodeId)
{
    std::string primary = Poco::Environment::nodeId();
    std::replace(primary.begin(), primary.end(), '-', ':');
    std::transform(primary.begin(), primary.end(), primary.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto interfaces = MachineIdentity().getNetworkInterfaces();
    if (primary == "00:00:00:00:00:00") {
        EXPECT_TRUE(interfaces.empty());
        return;
    }
    ASSERT_FALSE(interfaces.empty());
    for (const NetworkInterfaceInfo& entry : interfaces) {
        EXPECT_EQ(entry.macAddress, primary);
        EXPECT_TRUE(std::regex_match(entry.macAddress, std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}")));
        EXPECT_FALSE(entry.name.empty());
        EXPECT_NE(entry.name, "lo");
    }
}

// ---------------------------------------------------------------------------------------------
// Installed programs

const std::string uninstallPath = "Software/Microsoft/Windows/CurrentVersion/Uninstall/";

class InstalledPrograms : public ::testing::Test {
protected:
    void SetUp() override { Qeth::Test::buildStandardMachine(machine); }

    // An Uninstall entry of the layer's data directory: (value file, content) pairs.
    void entry(const std::string& hive, const std::string& name, const std::map<std::string, std::string>& values)
    {
        const std::string key = "registry/" + hive + "/" + uninstallPath + name;
        machine.dataDirectory(key);
        for (const auto& [file, content] : values) machine.data(key + "/" + file, content);
    }

    static const InstalledProgram* find(const std::vector<InstalledProgram>& programs, const std::string& name)
    {
        const auto found = std::find_if(programs.begin(), programs.end(),
                                        [&](const InstalledProgram& p) { return p.displayName == name; });
        return found == programs.end() ? nullptr : &*found;
    }

    MachineTree machine;
    ScopedTimeZone utc{"UTC0"};
};

TEST_F(InstalledPrograms, PackagesOfBothViewsSortedWithDatesOnlyWhenAsked)
{
    const auto withoutDates = readUninstallEntries(false);
    ASSERT_EQ(withoutDates.size(), 3u);
    for (const InstalledProgram& program : withoutDates) EXPECT_EQ(program.installDate, "") << program.displayName;

    const auto programs = readUninstallEntries(true);
    ASSERT_EQ(programs.size(), 3u);
    const std::vector<std::vector<std::string>> expected = {
        {"bash", "5.2.15-2+b2", "x86_64", "2023-01-15", "Matthias Klose"},
        {"libc6", "2.36-9", "x86", "2023-07-23", "GNU Libc Maintainers"},
        {"tzdata", "2024a-0+deb12u1", "x86_64", "2024-03-01", "GNU Libc Maintainers"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const InstalledProgram& p = programs[i];
        EXPECT_EQ((std::vector<std::string>{p.displayName, p.version, p.architecture, p.installDate, p.publisher}), expected[i]);
        EXPECT_EQ(p.installationContext, "ALL_USERS");
        EXPECT_EQ(p.displayIcon, "");
        EXPECT_EQ(p.installLocation, "");
    }
    // The key time is a local date: 2023-01-15 12:00 UTC is the 16th thirteen hours east.
    const ScopedTimeZone tonga("TOT-13");
    EXPECT_EQ(readUninstallEntries(true).at(0).installDate, "2023-01-16");
}

TEST_F(InstalledPrograms, EntryRules)
{
    const std::string x86 = "HKEY_LOCAL_MACHINE/32bit";
    entry(x86, "SysOne", {{"DisplayName.sz", "SysOne"}, {"SystemComponent.dword", "1"}});
    entry(x86, "SysZero", {{"DisplayName.sz", "SysZero"}, {"SystemComponent.dword", "0"}});
    entry(x86, "SysText", {{"DisplayName.sz", "SysText"}, {"SystemComponent.sz", "0"}});
    entry(x86, "NoName", {{"DisplayVersion.sz", "1.0"}});
    entry(x86, "Dated", {{"DisplayName.sz", "Dated"}, {"InstallDate.sz", "20230115"}});
    entry(x86, "Short", {{"DisplayName.sz", "Short"}, {"InstallDate.sz", "2023011"}});
    entry(x86, "NumberDate", {{"DisplayName.sz", "NumberDate"}, {"InstallDate.dword", "20230115"}});
    entry(x86, "Icon", {{"DisplayName.sz", "Icon"}, {"DisplayIcon.sz", "C:\\Program Files\\App\\app.exe,0"}});
    entry(x86, "SlashIcon", {{"DisplayName.sz", "SlashIcon"}, {"DisplayIcon.sz", "/opt/app/bin/app"}});
    entry(x86, "BareIcon", {{"DisplayName.sz", "BareIcon"}, {"DisplayIcon.sz", "app.exe"}});
    entry(x86, "EmptyLocation", {{"DisplayName.sz", "EmptyLocation"}, {"InstallLocation.sz", ""}, {"DisplayIcon.sz", "C:\\A\\a.exe"}});
    entry(x86, "ExpandLocation", {{"DisplayName.sz", "ExpandLocation"}, {"InstallLocation.expand_sz", "%ProgramFiles%\\X"},
                                  {"DisplayIcon.sz", "C:\\B\\b.exe"}});
    entry(x86, "Expand", {{"DisplayName.sz", "Expand"}, {"DisplayVersion.expand_sz", "1.2"}});
    entry("HKEY_CURRENT_USER", "Mine", {{"DisplayName.sz", "Mine"}, {"Publisher.sz", "Me"}});
    MachineTree::touch(machine.dataRoot + "/registry/" + x86 + "/" + uninstallPath + "NumberDate", 1700000000);  // 2023-11-14

    const auto programs = readUninstallEntries(true);
    for (const char* absent : {"SysOne", "SysText", "NoName"}) EXPECT_EQ(find(programs, absent), nullptr) << absent;
    ASSERT_NE(find(programs, "SysZero"), nullptr);
    EXPECT_EQ(find(programs, "Dated")->installDate, "2023-01-15");
    EXPECT_EQ(find(programs, "Short")->installDate, "");
    EXPECT_EQ(find(programs, "NumberDate")->installDate, "2023-11-14");
    EXPECT_EQ(find(programs, "Icon")->installLocation, "C:\\Program Files\\App");
    EXPECT_EQ(find(programs, "Icon")->displayIcon, "C:\\Program Files\\App\\app.exe,0");
    EXPECT_EQ(find(programs, "SlashIcon")->installLocation, "/opt/app/bin");
    EXPECT_EQ(find(programs, "BareIcon")->installLocation, "app.exe");
    EXPECT_EQ(find(programs, "EmptyLocation")->installLocation, "");
    EXPECT_EQ(find(programs, "ExpandLocation")->installLocation, "C:\\B");
    EXPECT_EQ(find(programs, "Expand")->version, "");
    EXPECT_EQ(find(programs, "Dated")->architecture, "x86");
    EXPECT_EQ(find(programs, "Dated")->installationContext, "ALL_USERS");
    const InstalledProgram* mine = find(programs, "Mine");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->architecture, "");
    EXPECT_EQ(mine->installationContext, "CURRENT_USER");
    EXPECT_EQ(mine->publisher, "Me");
}

TEST_F(InstalledPrograms, SortedWithoutRegardToCaseAndListedOncePerRegistration)
{
    entry("HKEY_LOCAL_MACHINE/64bit", "b", {{"DisplayName.sz", "beta"}});
    entry("HKEY_LOCAL_MACHINE/64bit", "a1", {{"DisplayName.sz", "Alpha"}});
    entry("HKEY_CURRENT_USER", "a2", {{"DisplayName.sz", "alpha"}});
    entry("HKEY_CURRENT_USER", "bash", {{"DisplayName.sz", "bash"}});
    std::vector<std::string> names;
    for (const InstalledProgram& program : readUninstallEntries(false)) names.push_back(program.displayName);
    ASSERT_EQ(names.size(), 7u);
    EXPECT_TRUE((names[0] == "Alpha" && names[1] == "alpha") || (names[0] == "alpha" && names[1] == "Alpha"));
    EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
              (std::vector<std::string>{"bash", "bash", "beta", "libc6", "tzdata"}));
}

TEST(FormatTimestamp, EveryFormat)
{
    const ScopedTimeZone utc("UTC0");
    // 2024-01-02 03:04:05.007 UTC
    const std::uint64_t ticks = (1704164645ULL + 11644473600ULL) * 10000000ULL + 70000ULL;
    const FILETIME time{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
    EXPECT_EQ(formatTimestamp(time, 0), "02/01/2024 03:04:05");
    EXPECT_EQ(formatTimestamp(time, 1), "2024-01-02T03:04:05.007Z");
    EXPECT_EQ(formatTimestamp(time, 2), "02/01/2024 03:04:05");
    EXPECT_EQ(formatTimestamp(time, 3), "2024-01-02");
    EXPECT_EQ(formatTimestamp(time, 4), "2024_01_02");
    EXPECT_EQ(formatTimestamp(time, 7), "02/01/2024 03:04:05");

    const ScopedTimeZone brasilia("BRT3");
    EXPECT_EQ(formatTimestamp(time, 0), "02/01/2024 00:04:05");
    EXPECT_EQ(formatTimestamp(time, 2), "02/01/2024 03:04:05");
    EXPECT_EQ(formatTimestamp(time, 3), "2024-01-02");
    EXPECT_EQ(formatTimestamp(time, 7), "02/01/2024 03:04:05");
    // 2024-01-02 00:04:05 UTC is still the first of January in UTC-3.
    const std::uint64_t earlyTicks = ticks - 3ULL * 3600ULL * 10000000ULL;
    const FILETIME early{static_cast<DWORD>(earlyTicks & 0xFFFFFFFF), static_cast<DWORD>(earlyTicks >> 32)};
    EXPECT_EQ(formatTimestamp(early, 3), "2024-01-01");
    EXPECT_EQ(formatTimestamp(early, 4), "2024_01_01");
    EXPECT_EQ(formatTimestamp(time, 1), "2024-01-02T03:04:05.007Z");
}

}  // namespace
