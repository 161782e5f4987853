#include "base/SystemComponent_windows.h"
#include "platform/wbem/Com.h"
#include "platform/FaultInjection.h"
#include "tests/extension/inventory/Expect.h"
#include "tests/support/MachineTree.h"

#include <gtest/gtest.h>

namespace {

using Qeth::Base::SystemInfoRow;
using Qeth::Test::MachineTree;
using Rows = std::vector<SystemInfoRow>;

// The engine on its own: any class, namespace and columns.
class Probe : public Qeth::Base::SystemComponent_windows {
public:
    std::vector<SystemInfoRow> query(const std::vector<std::string>&) override { return {}; }
    std::wstring className() override { return L""; }
    std::vector<std::wstring> fieldsToColumns(std::vector<std::string>) override { return {}; }
};

const std::wstring cimv2 = L"ROOT\\CIMV2";
const std::string engine = "Qeth::Base::SystemComponent_windows::querySystemInfo";

TEST(Engine, QueryTextListsTheColumnsThenTheClassUnchanged)
{
    Probe probe;
    EXPECT_EQ(probe.buildQuery({L"Caption", L"Version"}, L"Win32_OperatingSystem"),
              L"SELECT Caption, Version  FROM Win32_OperatingSystem");
    EXPECT_EQ(probe.buildQuery({L"A", L"B", L"C"}, L"X"), L"SELECT A, B, C  FROM X");
    EXPECT_EQ(probe.buildQuery({L"Name"}, L"Win32_PnPEntity WHERE service='usbvideo'"),
              L"SELECT Name  FROM Win32_PnPEntity WHERE service='usbvideo'");
    EXPECT_EQ(probe.buildQuery({}, L"Win32_Processor"), L"SELECT  FROM Win32_Processor");
}

class EngineOnMachine : public ::testing::Test {
protected:
    void SetUp() override { Qeth::Test::buildStandardMachine(machine); }
    void TearDown() override
    {
        // Every interface released and COM left: the next join is a first one.
        EXPECT_EQ(Qeth::Platform::Com::liveObjects(), 0);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }
    MachineTree machine;
    Probe probe;
};

TEST_F(EngineOnMachine, TextsAreMadePrintableAsciiAndTrimmed)
{
    // A connection name with an accented letter: one blank per byte of the ANSI code page.
    machine.file("/sys/devices/virtual/net/conex\xC3\xA3o/ifindex", "9\n");
    machine.link("/sys/class/net/conex\xC3\xA3o", "../../devices/virtual/net/conex\xC3\xA3o");
    // A name with blanks, a tab and a line end around and inside it.
    machine.file("/run/udev/data/n9", "E:ID_MODEL_FROM_DATABASE=  Spaced\tName \r\n");
    const Rows rows = probe.querySystemInfo({"name", "displayName"}, {L"NetConnectionID", L"Name"}, L"Win32_NetworkAdapter "
                                            L"WHERE InterfaceIndex = '9'", cimv2);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (SystemInfoRow{{"name", "conex o"}, {"displayName", "Spaced Name"}}));
}

TEST_F(EngineOnMachine, NumbersNullsAndRepeatedFields)
{
    machine.data("securitycenter/antivirus", "displayName=  Defensor \t\nproductState=397568\n\n"
                                             "displayName=Negative\nproductState=-1\n\n"
                                             "displayName=Unknown\n");
    const Rows rows = probe.querySystemInfo({"name", "state", "state"}, {L"displayName", L"productState", L"productState"},
                                            L"AntivirusProduct", L"ROOT\\SecurityCenter2");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (SystemInfoRow{{"name", "Defensor"}, {"state", "397568"}, {"state", "397568"}}));
    EXPECT_EQ(rows[1], (SystemInfoRow{{"name", "Negative"}, {"state", "-1"}, {"state", "-1"}}));
    EXPECT_EQ(rows[2], (SystemInfoRow{{"name", "Unknown"}, {"state", ""}, {"state", ""}}));
}

TEST_F(EngineOnMachine, NoObjectsGiveNoRowsAndQueriesFollowEachOther)
{
    EXPECT_TRUE(probe.querySystemInfo({"name"}, {L"displayName"}, L"AntivirusProduct", L"ROOT\\SecurityCenter2").empty());
    // A query WMI refuses only while enumerating answers no rows.
    EXPECT_TRUE(probe.querySystemInfo({}, {}, L"Win32_Processor", cimv2).empty());
    EXPECT_TRUE(probe.querySystemInfo({"x"}, {L"NoSuchProperty"}, L"Win32_Processor", cimv2).empty());
    const Rows twice = probe.querySystemInfo({"name"}, {L"Name"}, L"Win32_Processor", cimv2);
    EXPECT_EQ(twice.size(), 2u);
}

TEST_F(EngineOnMachine, EveryFailingStepRaisesItsLineAndCleansUp)
{
    const auto run = [this](const std::wstring& className, const std::wstring& nameSpace) {
        return [this, className, nameSpace] { probe.querySystemInfo({"name"}, {L"Name"}, className, nameSpace); };
    };
    const std::string error = "systeminfo.internal.error";

    // COM already joined by this thread in the other model.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    Qeth::Test::expectInventoryError(run(L"Win32_Processor", cimv2), error, "CoInitializeWrapper::CoInitializeWrapper", 39);
    CoUninitialize();

    // The process security set while COM is still in use: RPC_E_TOO_LATE.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr), S_OK);
    Qeth::Test::expectInventoryError(run(L"Win32_Processor", cimv2), error, engine, 112);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);  // the engine left its own join only
    CoUninitialize();
    CoUninitialize();

    {
        const Qeth::Platform::FaultInjection::Scoped fault("CoCreateInstance", 0x80040154);
        Qeth::Test::expectInventoryError(run(L"Win32_Processor", cimv2), error, engine, 123);
    }
    Qeth::Test::expectInventoryError(run(L"Win32_Processor", L"ROOT\\Nowhere"), error, engine, 139);
    {
        const Qeth::Platform::FaultInjection::Scoped fault("CoSetProxyBlanket", 0x80070005);
        Qeth::Test::expectInventoryError(run(L"Win32_Processor", cimv2), error, engine, 153);
    }
    Qeth::Test::expectInventoryError(run(L"Win32_Nothing", cimv2), error, engine, 164);
}

}  // namespace
