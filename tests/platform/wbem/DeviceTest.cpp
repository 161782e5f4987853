/*
 * Tests the layer's emulated storage-device handles, firewall health and user name, mostly against
 * a machine tree built before each test. Drive paths are opened with CreateFileA and queried with
 * IOCTL_STORAGE_QUERY_PROPERTY in two steps: a header-sized call gives the full size, then a
 * second call fills a buffer of that size. Vendor, product and serial strings are read at offsets
 * into that buffer. The firewall test builds one machine per case through a lambda and reads
 * WscGetSecurityProviderHealth. The user test compares GetUserNameW with the effective user's
 * passwd entry.
 */
#include "platform/kernel32/Device.h"
#include "platform/wbem/User.h"
#include "platform/wbem/Wsc.h"
#include "tests/support/MachineTree.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

using Qeth::Test::MachineTree;

class Device : public ::testing::Test {
protected:
    // Builds the standard machine before each test, so every test starts from the same tree; the
    // drive table and the missing-drive case depend on what it fills in.
    void SetUp() override { Qeth::Test::buildStandardMachine(machine); }
    MachineTree machine;
};

// Queries twice: the header-only call reports the descriptor's total Size, which sizes the buffer
// for the second call. Both calls must report exactly the bytes they filled.
std::vector<unsigned char> descriptorOf(HANDLE drive)
{
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_DESCRIPTOR_HEADER header{};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &header, sizeof header,
                                &returned, nullptr));
    EXPECT_EQ(returned, sizeof header);
    // If the first call failed, header.Size stays 0 and the buffer is empty.
    std::vector<unsigned char> buffer(header.Size);
    EXPECT_TRUE(DeviceIoControl(drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer.data(),
                                static_cast<DWORD>(buffer.size()), &returned, nullptr));
    EXPECT_EQ(returned, header.Size);
    return buffer;
}

std::string textAt(const std::vector<unsigned char>& buffer, std::uint32_t offset)
{
    return offset == 0 ? "<none>" : std::string(reinterpret_cast<const char*>(buffer.data()) + offset);
}

TEST_F(Device, PhysicalDrivesAnswerTheirStorageDescriptor)
{
    // Checks the structs keep their Windows layout: 12 bytes are two 4-byte enums plus the
    // one-byte parameter array padded to 4; 8 bytes are the Version and Size DWORDs.
    EXPECT_EQ(sizeof(STORAGE_PROPERTY_QUERY), 12u);
    EXPECT_EQ(sizeof(STORAGE_DESCRIPTOR_HEADER), 8u);
    const struct {
        const char* path;
        const char* vendor;
        const char* product;
        const char* serial;
    } drives[] = {{"\\\\.\\PhysicalDrive0", "ATA", "Samsung SSD 870", "S6PTNM0R"},
                  {"\\\\.\\PHYSICALDRIVE1", "<none>", "WDC WD10EZEX-08W", "WD-WCC6Y0000001"},
                  {"\\\\.\\PhysicalDrive2", "<none>", "KXG60ZNV512G TOSHIBA", "Y9SS10XXXXXX"}};
    for (const auto& drive : drives) {
        SCOPED_TRACE(drive.path);
        // An access mask of 0 asks for no read or write right, yet the property query still has to
        // succeed.
        const HANDLE handle = CreateFileA(drive.path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        const auto buffer = descriptorOf(handle);
        STORAGE_DEVICE_DESCRIPTOR descriptor{};
        // Copies only the fixed fields before the RawDeviceProperties tail; the offsets and Size
        // are all that is needed from it.
        std::memcpy(&descriptor, buffer.data(), offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
        EXPECT_EQ(descriptor.Size, buffer.size());
        EXPECT_EQ(textAt(buffer, descriptor.VendorIdOffset), drive.vendor);
        EXPECT_EQ(textAt(buffer, descriptor.ProductIdOffset), drive.product);
        EXPECT_EQ(textAt(buffer, descriptor.SerialNumberOffset), drive.serial);
        EXPECT_TRUE(CloseHandle(handle));
        // Closing the same handle again must fail with ERROR_INVALID_HANDLE, so a closed handle is
        // not served any more.
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(Device, MissingDrivesOtherPathsAndShortBuffersFail)
{
    // A drive number the machine does not have gives ERROR_FILE_NOT_FOUND, while an ordinary file
    // path gives a different code, ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(CreateFileA("\\\\.\\PhysicalDrive3", 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CreateFileA("/etc/passwd", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    const HANDLE drive = CreateFileA("\\\\.\\PhysicalDrive0", 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(drive, INVALID_HANDLE_VALUE);
    STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
    unsigned char tiny[4];
    DWORD returned = 0;
    // 4 bytes cannot hold even the 8-byte header, so the call fails with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_FALSE(DeviceIoControl(drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, tiny, sizeof tiny, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The adapter property is refused with ERROR_NOT_SUPPORTED, even though the buffer is
    // header-sized.
    query.PropertyId = StorageAdapterProperty;
    STORAGE_DESCRIPTOR_HEADER header{};
    EXPECT_FALSE(DeviceIoControl(drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &header, sizeof header, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    CloseHandle(drive);
    // Once closed, the same handle value is rejected by DeviceIoControl too.
    EXPECT_FALSE(DeviceIoControl(drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &header, sizeof header, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Device, FirewallHealthFollowsTheFrontEnds)
{
    // Each front end's state on a machine of its own: the layer reads a machine's facts once.
    const auto health = [](const std::function<void(const MachineTree&)>& prepare) {
        MachineTree machine;
        prepare(machine);
        // Starts at SNOOZE, which no case expects, so a call that leaves the value unwritten fails
        // the check.
        WSC_SECURITY_PROVIDER_HEALTH value = WSC_SECURITY_PROVIDER_HEALTH_SNOOZE;
        EXPECT_EQ(WscGetSecurityProviderHealth(WSC_SECURITY_PROVIDER_FIREWALL, &value), S_OK);
        return value;
    };
    // Neither ufw's config nor a firewalld directory exists, so nothing is monitored.
    EXPECT_EQ(health([](const MachineTree&) {}), WSC_SECURITY_PROVIDER_HEALTH_NOTMONITORED);
    // The ENABLED line is found among a comment and other keys; "no" gives POOR and "yes" gives
    // GOOD.
    EXPECT_EQ(health([](const MachineTree& m) { m.file("/etc/ufw/ufw.conf", "# comment\nENABLED=no\nLOGLEVEL=low\n"); }),
              WSC_SECURITY_PROVIDER_HEALTH_POOR);
    EXPECT_EQ(health([](const MachineTree& m) { m.file("/etc/ufw/ufw.conf", "ENABLED=yes\n"); }),
              WSC_SECURITY_PROVIDER_HEALTH_GOOD);
    // firewalld present but without its unit linked into multi-user.target.wants counts as
    // installed yet disabled (POOR); the link makes it GOOD.
    EXPECT_EQ(health([](const MachineTree& m) { m.directory("/etc/firewalld"); }), WSC_SECURITY_PROVIDER_HEALTH_POOR);
    EXPECT_EQ(health([](const MachineTree& m) {
                  m.directory("/etc/firewalld");
                  m.link("/etc/systemd/system/multi-user.target.wants/firewalld.service",
                         "/usr/lib/systemd/system/firewalld.service");
              }),
              WSC_SECURITY_PROVIDER_HEALTH_GOOD);

    WSC_SECURITY_PROVIDER_HEALTH value{};
    // A null output pointer is refused with E_INVALIDARG.
    EXPECT_EQ(WscGetSecurityProviderHealth(WSC_SECURITY_PROVIDER_FIREWALL, nullptr), E_INVALIDARG);
    // Two providers combined in one call are refused, not answered for either one.
    EXPECT_EQ(WscGetSecurityProviderHealth(WSC_SECURITY_PROVIDER_FIREWALL | WSC_SECURITY_PROVIDER_ANTIVIRUS, &value), E_INVALIDARG);
}

// Uses no machine tree: the expected name comes from the real effective user.
TEST(User, NameOfTheEffectiveUser)
{
    const struct passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    const std::string expected = entry->pw_name;
    WCHAR buffer[257];
    DWORD length = 257;
    ASSERT_TRUE(GetUserNameW(buffer, &length));
    // The reported length counts the terminating NUL; for example, a 4-letter name gives 5.
    EXPECT_EQ(length, expected.size() + 1);
    // Widens the name byte by byte to compare it with the wide result.
    EXPECT_EQ(std::wstring(buffer), std::wstring(expected.begin(), expected.end()));

    DWORD tooShort = 1;
    // A 1-character buffer fails and receives the length needed, NUL included.
    EXPECT_FALSE(GetUserNameW(buffer, &tooShort));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(tooShort, expected.size() + 1);
}

}  // namespace
