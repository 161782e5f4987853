/*
 * Tests the COM and WMI emulation: apartment joins and leaves, process-wide security, which
 * objects CoCreateInstance can make, BSTR and VARIANT handling, code-page conversion, and WQL
 * queries answered from a MachineTree that the Wmi fixture fills through buildStandardMachine.
 * Queries go through runWql, which yields the connect and exec results, the result of the first
 * enumeration step and rows mapping each asked-for property name to a text form of its value. The
 * fixture's teardown demands that Com::liveObjects is back to 0, so every query must release every
 * object it obtained.
 */
#include "platform/wbem/Com.h"
#include "platform/wbem/Wbem.h"
#include "platform/kernel32/WideText.h"
#include "tests/support/MachineTree.h"
#include "tests/platform/wbem/WmiQuery.h"

#include <gtest/gtest.h>

#include <cpuid.h>
#include <cstdio>
#include <sys/utsname.h>
#include <thread>

namespace {

using Qeth::Test::MachineTree;
using Qeth::Test::runWql;
using Rows = std::vector<std::map<std::wstring, std::wstring>>;

const std::wstring cimv2 = L"ROOT\\CIMV2";

// ---------------------------------------------------------------------------------------------
// Apartments, process security, objects

TEST(Com, ApartmentJoinsCountAndTheOtherModelIsRefused)
{
    // The first join gives S_OK and a repeat S_FALSE, and both count; the refused change of model
    // does not, so two CoUninitialize calls leave COM entirely.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    // Left completely: the next join is a first one again.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
}

TEST(Com, SecurityIsSetOncePerUseOfComInTheProcess)
{
    // Security cannot be set before this thread has joined COM.
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                   nullptr, EOAC_NONE, nullptr),
              CO_E_NOTINITIALIZED);
    const auto setSecurity = [] {
        return CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                    nullptr, EOAC_NONE, nullptr);
    };
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(setSecurity(), S_OK);
    // It is set once: a second call is too late.
    EXPECT_EQ(setSecurity(), RPC_E_TOO_LATE);

    // Another thread in COM keeps the process's COM alive past this thread's leaving.
    std::thread other([] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CoUninitialize();
    });
    other.join();
    // The other thread's join and leave change nothing here; this thread is still in COM, so it
    // stays too late.
    EXPECT_EQ(setSecurity(), RPC_E_TOO_LATE);
    CoUninitialize();

    // After this thread's leave no thread is in COM, so a new join starts a new use in which
    // security can be set again.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(setSecurity(), S_OK);
    CoUninitialize();
}

TEST(Com, OnlyTheWmiLocatorCanBeCreatedAndOnlyInsideCom)
{
    IWbemLocator* locator = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(&locator)),
              CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // IID_IWbemServices is no class id the layer knows, so it is refused as an unregistered class.
    EXPECT_EQ(CoCreateInstance(IID_IWbemServices, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(&locator)),
              REGDB_E_CLASSNOTREG);
    // The locator class exists but does not hand out IWbemServices directly.
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemServices,
                               reinterpret_cast<void**>(&locator)),
              E_NOINTERFACE);
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(&locator)),
              S_OK);
    // The layer counts its live objects, and the locator is the only one.
    EXPECT_EQ(Qeth::Platform::Com::liveObjects(), 1);
    EXPECT_EQ(CoSetProxyBlanket(locator, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              S_OK);
    // Release returns the references left, so 0 means the locator is gone and the count falls
    // back.
    EXPECT_EQ(locator->Release(), 0u);
    EXPECT_EQ(Qeth::Platform::Com::liveObjects(), 0);
    CoUninitialize();
}

TEST(Com, BstrKeepsItsLengthAndVariantClearFreesIt)
{
    // Length 5 with an embedded NUL: the length is stored rather than found by scanning, and a
    // terminator follows at index 5.
    BSTR text = SysAllocStringLen(L"ab\0cd", 5);
    EXPECT_EQ(SysStringLen(text), 5u);
    EXPECT_EQ(text[5], L'\0');
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = text;
    // VariantClear frees the BSTR it holds and resets the type to VT_EMPTY, so text must not be
    // freed again.
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
}

TEST(WideText, AnsiCodePageIsWindows1252WithQuestionMarksForOthers)
{
    const wchar_t* text = L"conex\u00e3o \u20ac\u4e2d";
    // Eleven bytes: ten characters ("conex", "ã", "o", a space, "€", "中") plus the terminator that
    // a -1 length includes.
    const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(size, 11);
    std::string out(static_cast<std::size_t>(size), 'x');
    BOOL usedDefault = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), size, nullptr, &usedDefault), size);
    // Windows-1252 has "ã" at 0xE3 and "€" at 0x80; "中" has no byte there and becomes "?", which
    // sets usedDefault.
    EXPECT_EQ(out, std::string("conex\xE3o \x80?\0", 11));
    EXPECT_EQ(usedDefault, TRUE);

    char small[4];
    // Four bytes cannot hold the UTF-8 form, so nothing is returned and the error says the buffer
    // is short.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, small, sizeof small, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    char utf8[32];
    // An explicit count of 6 converts "conex" and "ã" without a terminator: 5 bytes plus 2 for
    // "ã", so the length is 7.
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, 6, utf8, sizeof utf8, nullptr, nullptr);
    EXPECT_EQ(std::string(utf8, static_cast<std::size_t>(length)), "conex\xC3\xA3");
}

// ---------------------------------------------------------------------------------------------
// WMI classes over a machine of the test's own

class Wmi : public ::testing::Test {
protected:
    // The expected values in the tests below are the facts this standard tree holds.
    void SetUp() override { Qeth::Test::buildStandardMachine(machine); }
    void TearDown() override { EXPECT_EQ(Qeth::Platform::Com::liveObjects(), 0); }

    // Both connect and exec must succeed; on failure the test goes on with whatever rows came
    // back.
    Rows rows(const std::wstring& nameSpace, const std::wstring& query, const std::vector<std::wstring>& properties)
    {
        const auto answer = runWql(nameSpace, query, properties);
        EXPECT_EQ(answer.connect, S_OK);
        EXPECT_EQ(answer.exec, S_OK);
        return answer.rows;
    }

    MachineTree machine;
};

TEST_F(Wmi, OperatingSystemFromOsReleaseKernelAndMachineId)
{
    const Rows os = rows(cimv2, L"SELECT Caption, OSArchitecture, SerialNumber, Version, BuildNumber FROM Win32_OperatingSystem",
                         {L"Caption", L"OSArchitecture", L"SerialNumber", L"Version", L"BuildNumber"});
    ASSERT_EQ(os.size(), 1u);
    EXPECT_EQ(os[0].at(L"Caption"), L"Testix GNU/Linux 7 (tern)");
    struct utsname names {};
    ::uname(&names);
    // OSArchitecture follows uname's machine name: "x86_64" contains "64" and gives "64-bit", a
    // name without it gives "32-bit".
    EXPECT_EQ(os[0].at(L"OSArchitecture"), std::string(names.machine).find("64") != std::string::npos ? L"64-bit" : L"32-bit");
    EXPECT_EQ(os[0].at(L"SerialNumber"), L"0123456789abcdef0123456789abcdef");
    EXPECT_EQ(os[0].at(L"Version"), L"6.1.0-test-amd64");
    EXPECT_EQ(os[0].at(L"BuildNumber"), L"#1 SMP Testix 6.1.99-1");
}

TEST_F(Wmi, OneProcessorPerPackageInPackageOrderWithTheCpuidIdentifier)
{
    const Rows cpus = rows(cimv2, L"SELECT ProcessorId, Manufacturer, Name, Version FROM Win32_Processor",
                           {L"ProcessorId", L"Manufacturer", L"Name", L"Version"});
    // Two packages give two rows, in package order.
    ASSERT_EQ(cpus.size(), 2u);
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
    char id[17];
    // ProcessorId comes from the running CPU, not the tree: EDX then EAX of CPUID leaf 1 as
    // sixteen upper-case hex digits, hence the 17-byte buffer.
    std::snprintf(id, sizeof id, "%08X%08X", edx, eax);
    EXPECT_EQ(cpus[0].at(L"ProcessorId"), std::wstring(id, id + 16));
    EXPECT_EQ(cpus[0].at(L"Manufacturer"), L"GenuineIntel");
    EXPECT_EQ(cpus[0].at(L"Name"), L"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz");
    EXPECT_EQ(cpus[0].at(L"Version"), L"Model 85, Stepping 6");
    EXPECT_EQ(cpus[1].at(L"Name"), L"Intel(R) Xeon(R) Gold 6238 CPU @ 2.10GHz");
    EXPECT_EQ(cpus[1].at(L"Version"), L"Model 85, Stepping 7");
}

TEST_F(Wmi, PhysicalDisksOnlyNumberedAlikeInBothClasses)
{
    const Rows drives = rows(cimv2, L"SELECT Model, SerialNumber, Caption, DeviceID FROM Win32_DiskDrive",
                             {L"Model", L"SerialNumber", L"Caption", L"DeviceID"});
    const Rows media = rows(L"ROOT\\microsoft\\windows\\storage", L"SELECT MediaType, DeviceID FROM MSFT_PhysicalDisk",
                            {L"MediaType", L"DeviceID"});
    // Only physical disks count, and the i-th drive is PHYSICALDRIVE<i> in Win32_DiskDrive and
    // DeviceID i in MSFT_PhysicalDisk, so the first expected disk is 0 in both.
    ASSERT_EQ(drives.size(), 3u);  // no loop0, no sr0
    ASSERT_EQ(media.size(), 3u);
    const struct {
        const wchar_t* model;
        const wchar_t* serial;
        const wchar_t* mediaType;
    } expected[] = {{L"Samsung SSD 870", L"S6PTNM0R", L"i4:4"},
                    {L"WDC WD10EZEX-08W", L"WD-WCC6Y0000001", L"i4:3"},
                    {L"KXG60ZNV512G TOSHIBA", L"Y9SS10XXXXXX", L"i4:0"}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(drives[i].at(L"Model"), expected[i].model);
        EXPECT_EQ(drives[i].at(L"Caption"), expected[i].model);
        EXPECT_EQ(drives[i].at(L"SerialNumber"), expected[i].serial);
        EXPECT_EQ(drives[i].at(L"DeviceID"), L"\\\\.\\PHYSICALDRIVE" + std::to_wstring(i));
        EXPECT_EQ(media[i].at(L"DeviceID"), std::to_wstring(i));
        EXPECT_EQ(media[i].at(L"MediaType"), expected[i].mediaType);
    }
}

TEST_F(Wmi, NetworkAdaptersWithTheirBusIdentifiers)
{
    const std::vector<std::wstring> properties = {L"NetConnectionID", L"Name", L"Description", L"MACAddress", L"GUID",
                                                  L"Manufacturer", L"AdapterType", L"PNPDeviceID"};
    const Rows adapters = rows(cimv2, L"SELECT NetConnectionID, Name, Description, MACAddress, GUID, Manufacturer, "
                                      L"AdapterType, PNPDeviceID FROM Win32_NetworkAdapter",
                               properties);
    // Four adapters in this order; those with no bus device get ROOT\NET ids numbered in turn, lo
    // 0000 and docker0 0001, and fields without a value read "<null>".
    ASSERT_EQ(adapters.size(), 4u);
    const std::vector<std::vector<std::wstring>> expected = {
        {L"lo", L"lo", L"lo", L"<null>", L"lo", L"<null>", L"<null>", L"ROOT\\NET\\0000"},
        {L"eth0", L"Ethernet Connection (2) I219-LM", L"Ethernet Connection (2) I219-LM", L"8C:16:45:AA:BB:CC", L"eth0",
         L"Intel Corporation", L"Ethernet 802.3", L"PCI\\VEN_8086&DEV_15B7&SUBSYS_224517AA&REV_31\\0000:00:1f.6"},
        {L"wlan0", L"r8188eu", L"r8188eu", L"00:E0:4C:00:00:01", L"wlan0", L"<null>", L"Ethernet 802.3",
         L"USB\\VID_0BDA&PID_8179\\00E04C0001"},
        {L"docker0", L"docker0", L"docker0", L"02:42:AC:11:00:01", L"docker0", L"<null>", L"Ethernet 802.3",
         L"ROOT\\NET\\0001"}};
    for (std::size_t i = 0; i < expected.size(); ++i)
        for (std::size_t p = 0; p < properties.size(); ++p)
            EXPECT_EQ(adapters[i].at(properties[p]), expected[i][p]) << i << " " << p;
}

TEST_F(Wmi, PnpEntitiesFilteredByService)
{
    const std::vector<std::wstring> properties = {L"Name", L"Manufacturer", L"DeviceID", L"Service"};
    // The property name and the value compare without letter case, and either quote mark delimits
    // the value.
    for (const std::wstring where : {L"service='usbvideo'", L"Service = \"USBVIDEO\""}) {
        const Rows cameras = rows(cimv2, L"SELECT Name, Manufacturer, DeviceID FROM Win32_PnPEntity WHERE " + where, properties);
        ASSERT_EQ(cameras.size(), 1u);
        EXPECT_EQ(cameras[0].at(L"Name"), L"Integrated Camera");
        EXPECT_EQ(cameras[0].at(L"Manufacturer"), L"Chicony Electronics Co.,Ltd.");
        EXPECT_EQ(cameras[0].at(L"DeviceID"), L"USB\\VID_04F2&PID_B604&MI_00\\1-3:1.0");
    }
    const Rows all = rows(cimv2, L"SELECT Name, Service FROM Win32_PnPEntity", properties);
    // Without WHERE both entities come back, the usbvideo one second.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].at(L"Service"), L"r8188eu");
    EXPECT_EQ(all[1].at(L"Service"), L"usbvideo");
}

TEST_F(Wmi, BoardAndComputerFromDmiAndTheHostName)
{
    const Rows board = rows(cimv2, L"SELECT Manufacturer, Product, Version, SerialNumber FROM Win32_BaseBoard",
                            {L"Manufacturer", L"Product", L"Version", L"SerialNumber"});
    ASSERT_EQ(board.size(), 1u);
    EXPECT_EQ(board[0].at(L"Manufacturer"), L"LENOVO");
    EXPECT_EQ(board[0].at(L"Product"), L"20HRCTO1WW");
    EXPECT_EQ(board[0].at(L"Version"), L"SDK0J40697 WIN");
    EXPECT_EQ(board[0].at(L"SerialNumber"), L"L1HF000000");
    const Rows computer = rows(cimv2, L"SELECT Manufacturer, Domain, Model, Name FROM Win32_ComputerSystem",
                               {L"Manufacturer", L"Domain", L"Model", L"Name"});
    ASSERT_EQ(computer.size(), 1u);
    EXPECT_EQ(computer[0].at(L"Manufacturer"), L"LENOVO");
    EXPECT_EQ(computer[0].at(L"Model"), L"ThinkPad X1 Carbon 5th");
    EXPECT_EQ(computer[0].at(L"Name"), L"bench");
    EXPECT_EQ(computer[0].at(L"Domain"), L"example.org");

    // A machine without DMI tables has no board, and a computer without maker.
    MachineTree bare;
    // This tree holds only a host name, and the queries after it answer from it rather than from
    // the fixture's machine.
    bare.file("/proc/sys/kernel/hostname", "bench\n");
    EXPECT_TRUE(rows(cimv2, L"SELECT Manufacturer FROM Win32_BaseBoard", {L"Manufacturer"}).empty());
    const Rows anonymous = rows(cimv2, L"SELECT Manufacturer, Domain, Name FROM Win32_ComputerSystem",
                                {L"Manufacturer", L"Domain", L"Name"});
    EXPECT_EQ(anonymous.at(0).at(L"Manufacturer"), L"<null>");
    EXPECT_EQ(anonymous.at(0).at(L"Domain"), L"<null>");
    EXPECT_EQ(anonymous.at(0).at(L"Name"), L"bench");
}

TEST_F(Wmi, AntivirusProductsComeOnlyFromTheDataFile)
{
    const std::wstring securityCenter = L"ROOT\\SecurityCenter2";
    const std::wstring query = L"SELECT displayName, productState FROM AntivirusProduct";
    // The standard machine has no antivirus data, so the class answers no rows.
    EXPECT_TRUE(rows(securityCenter, query, {L"displayName"}).empty());

    MachineTree guarded;  // the layer reads a machine's facts once
    // Records are separated by blank lines and may end their lines with CRLF; a numeric
    // productState is typed, a non-numeric one stays text, and a missing one is null.
    guarded.data("securitycenter/antivirus", "displayName=Defensor\nproductState=397568\n\n"
                                             "displayName=Other AV\r\nproductState=not-a-number\r\n\n"
                                             "displayName=Bare\n");
    const Rows products = rows(securityCenter, query, {L"displayName", L"productState"});
    ASSERT_EQ(products.size(), 3u);
    EXPECT_EQ(products[0].at(L"displayName"), L"Defensor");
    EXPECT_EQ(products[0].at(L"productState"), L"i4:397568");
    EXPECT_EQ(products[1].at(L"displayName"), L"Other AV");
    EXPECT_EQ(products[1].at(L"productState"), L"not-a-number");
    EXPECT_EQ(products[2].at(L"productState"), L"<null>");
}

TEST_F(Wmi, QueryErrorsAsWmiReportsThem)
{
    // Each stage fails with its own code: an unknown namespace at connect, then at exec a class
    // from another namespace, a statement that is not SELECT and a WHERE without a comparison.
    EXPECT_EQ(runWql(L"ROOT\\Nowhere", L"SELECT Name FROM Win32_Processor", {}).connect, WBEM_E_INVALID_NAMESPACE);
    EXPECT_EQ(runWql(cimv2, L"SELECT MediaType FROM MSFT_PhysicalDisk", {}).exec, WBEM_E_INVALID_CLASS);
    EXPECT_EQ(runWql(cimv2, L"DELETE FROM Win32_Processor", {}).exec, WBEM_E_INVALID_QUERY);
    EXPECT_EQ(runWql(cimv2, L"SELECT Name FROM Win32_PnPEntity WHERE Service", {}).exec, WBEM_E_INVALID_QUERY);

    // Accepted by ExecQuery, refused by the enumeration: no object at all.
    for (const std::wstring query : {L"SELECT  FROM Win32_Processor", L"SELECT Name, Colour FROM Win32_Processor",
                                     L"SELECT Name FROM Win32_PnPEntity WHERE Colour='red'"}) {
        const auto answer = runWql(cimv2, query, {L"Name"});
        EXPECT_EQ(answer.exec, S_OK) << query;
        EXPECT_EQ(answer.firstNext, WBEM_E_INVALID_QUERY) << query;
        EXPECT_TRUE(answer.rows.empty()) << query;
    }
    // Names are not case-sensitive; a property the class lacks is not found.
    const auto answer = runWql(L"root\\cimv2", L"select name from win32_processor", {L"nAmE", L"Colour"});
    ASSERT_EQ(answer.rows.size(), 2u);
    EXPECT_EQ(answer.rows[0].count(L"nAmE"), 1u);
    EXPECT_EQ(answer.rows[0].count(L"Colour"), 0u);
}

}  // namespace
