/*
 * Tests the component factory and each inventory component against a simulated machine that the
 * fixture fills before every test. `ask` makes a fresh component through the factory and queries
 * the given fields, so no state passes between calls. Errors are checked by their key and by the
 * function and source position they report. Injected COM faults show which work a query does
 * before it fails or skips. A `MachineTree` declared inside a test stands in for a machine whose
 * facts differ from the standard one.
 */
#include "base/MachineIdentity.h"
#include "base/SystemComponent_windows.h"
#include "platform/FaultInjection.h"
#include "tests/extension/inventory/Expect.h"
#include "tests/support/MachineTree.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <stdexcept>
#include <sys/utsname.h>
#include <typeinfo>
#include <unistd.h>

namespace {

using namespace Qeth::Base;
using Qeth::Test::MachineTree;
using Rows = std::vector<SystemInfoRow>;

// Every call builds a new component, so two queries in one test never share a component object; a
// factory error for an unknown name propagates out of here.
Rows ask(const std::string& component, const std::vector<std::string>& fields)
{
    return SystemComponentFactory::CreateComponent(component)->query(fields);
}

// Tests in this fixture see the standard machine; the `Factory` test uses plain `TEST` because it
// queries nothing.
class Components : public ::testing::Test {
protected:
    void SetUp() override { Qeth::Test::buildStandardMachine(machine); }
    MachineTree machine;
};

// Each of the eleven names must give its own concrete type, and a new object on each call. Any
// other spelling must be refused with the factory's error.
TEST(Factory, ElevenExactNames)
{
    const std::vector<std::pair<std::string, const std::type_info*>> names = {
        {"operatingSystem", &typeid(OperationSystemComponent)}, {"owner", &typeid(OwnerComponent)},
        {"device", &typeid(BaseBoardComponent)},                {"cpu", &typeid(CpuComponent)},
        {"hardDiskDrives", &typeid(HardDiskDrivesComponent)},   {"networkInterfaces", &typeid(NetworkInterfacesComponent)},
        {"installedPrograms", &typeid(InstalledProgramsComponent)}, {"antivirus", &typeid(AntivirusComponent)},
        {"firewall", &typeid(FirewallComponent)},               {"webcams", &typeid(PnPEntityUsbvideo)},
        {"computer", &typeid(ComputerSystemComponent)}};
    for (const auto& [name, type] : names) {
        const auto first = SystemComponentFactory::CreateComponent(name);
        EXPECT_EQ(typeid(*first), *type) << name;
        // Comparing two results for the same name shows that the factory builds a new object each
        // time and keeps none to hand back again.
        EXPECT_NE(first, SystemComponentFactory::CreateComponent(name)) << "a new object each time";
    }
    // Names are matched exactly: `"CPU"` and `"Cpu"` fail on case, `" cpu"` fails on its leading
    // space, and the empty string fails too.
    for (const std::string name : {"CPU", "Cpu", " cpu", "disk", ""})
        Qeth::Test::expectInventoryError([&] { SystemComponentFactory::CreateComponent(name); },
                                         "systeminfo.unknown.component",
                                         "Qeth::Base::SystemComponentFactory::CreateComponent", 1313);
}

// Each component must reject the field `kernel` at its own location. Because `CoCreateInstance` is
// made to fail, getting the field error rather than a COM error proves that fields are checked
// before any query runs. For `owner` the check sits in `query` itself, and for `firewall` it sits
// in a lambda inside `query`.
TEST_F(Components, UnknownFieldsRaiseTheirLineBeforeAnyQuery)
{
    // A query that ran would fail at its first COM call instead.
    const Qeth::Platform::FaultInjection::Scoped noWmi("CoCreateInstance", 0x80004005);
    // The expected error location for each component: the component name, the function that
    // throws, and the position it reports.
    const struct {
        std::string component;
        std::string function;
        int line;
    } cases[] = {{"operatingSystem", "Qeth::Base::OperationSystemComponent::fieldsToColumns", 287},
                 {"owner", "Qeth::Base::OwnerComponent::query", 435},
                 {"networkInterfaces", "Qeth::Base::NetworkInterfacesComponent::fieldsToColumns", 891},
                 {"antivirus", "Qeth::Base::AntivirusComponent::fieldsToColumns", 1028},
                 {"firewall", "Qeth::Base::FirewallComponent::query::<lambda_1>::operator ()", 1129},
                 {"device", "Qeth::Base::BaseBoardComponent::fieldsToColumns", 1163},
                 {"webcams", "Qeth::Base::PnPEntityUsbvideo::fieldsToColumns", 1206},
                 {"computer", "Qeth::Base::ComputerSystemComponent::fieldsToColumns", 1246}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.component);
        Qeth::Test::expectInventoryError([&] { ask(c.component, {"kernel"}); }, "systeminfo.unknown.field", c.function, c.line);
    }
    // The inner tables of cpu and hardDiskDrives, which those two never reach with an unknown field.
    Qeth::Test::expectInventoryError([] { CpuComponent().fieldsToColumns({"foo"}); }, "systeminfo.unknown.field",
                                     "Qeth::Base::CpuComponent::fieldsToColumns", 577);
    // `mediaType` is unknown to this inner table and `model` is unknown to the next one.
    // `hardDiskDrives` must therefore give each table only the fields it knows, or this error
    // would reach the caller.
    Qeth::Test::expectInventoryError([] { DiskDrivesComponent().query({"mediaType"}); }, "systeminfo.unknown.field",
                                     "Qeth::Base::DiskDrivesComponent::fieldsToColumns", 655);
    Qeth::Test::expectInventoryError([] { PhysicalDiskDrivesComponent().query({"model"}); }, "systeminfo.unknown.field",
                                     "Qeth::Base::PhysicalDiskDrivesComponent::fieldsToColumns", 696);
}

// The architecture is not a fixed string but follows `uname`: a machine name such as `"x86_64"`
// contains `"64"` and gives `"x64"`, while `"i686"` gives `"x32"`.
TEST_F(Components, OperatingSystemWithItsArchitectureShortened)
{
    // The struct is zero-initialised, so if `uname` fails the machine name is empty and the
    // expected value is `"x32"`.
    struct utsname names {};
    ::uname(&names);
    const std::string architecture = std::string(names.machine).find("64") != std::string::npos ? "x64" : "x32";
    EXPECT_EQ(ask("operatingSystem", {"architecture", "edition"}),
              (Rows{{{"architecture", architecture}, {"edition", "Testix GNU/Linux 7 (tern)"}}}));
    EXPECT_EQ(ask("operatingSystem", {"productId", "version", "buildNumber"}),
              (Rows{{{"productId", "0123456789abcdef0123456789abcdef"},
                     {"version", "6.1.0-test-amd64"},
                     {"buildNumber", "#1 SMP Testix 6.1.99-1"}}}));
}

// `userName` must equal the passwd entry of the effective user. The host's answer in the
// end-to-end test is checked against the same source.
TEST_F(Components, OwnerIsTheUserNameInOneRow)
{
    const struct passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(ask("owner", {"userName"}), (Rows{{{"userName", entry->pw_name}}}));
    // An empty field list still gives exactly one row, and that row is empty.
    EXPECT_EQ(ask("owner", {}), (Rows{SystemInfoRow{}}));
}

TEST_F(Components, CpuJoinsTheSignatureToTheFirstProcessor)
{
    const std::string signature = MachineIdentity().getProcessorInfoAndFeatureBits();
    // No column: WMI answers no processor, the signature stands alone.
    EXPECT_EQ(ask("cpu", {"processorInfoAndFeatureBits"}), (Rows{{{"processorInfoAndFeatureBits", signature}}}));
    // The standard machine has two processors. The duplicate field shows up once, the unknown
    // `"foo"` is dropped, and the signature is joined only to the first row.
    EXPECT_EQ(ask("cpu", {"name", "processorInfoAndFeatureBits", "processorInfoAndFeatureBits", "foo"}),
              (Rows{{{"name", "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz"}, {"processorInfoAndFeatureBits", signature}},
                    {{"name", "Intel(R) Xeon(R) Gold 6238 CPU @ 2.10GHz"}}}));
    // The second row is selected to show that the other columns come from each processor's own
    // data.
    EXPECT_EQ(ask("cpu", {"manufacturer", "version"}).at(1),
              (SystemInfoRow{{"manufacturer", "GenuineIntel"}, {"version", "Model 85, Stepping 7"}}));
    // With only unknown fields the result has no rows at all, unlike `owner`, which gives one
    // empty row.
    EXPECT_TRUE(ask("cpu", {"foo"}).empty());
}

// `"device"` is requested but appears in no row, because it only joins each disk to its media
// type. The third disk has no known type and reads `"Unspecified"`.
TEST_F(Components, HardDisksWithMediaTypeNamesJoinedByDevice)
{
    EXPECT_EQ(ask("hardDiskDrives", {"mediaType", "model", "device"}),
              (Rows{{{"model", "Samsung SSD 870"}, {"mediaType", "SSD"}},
                    {{"model", "WDC WD10EZEX-08W"}, {"mediaType", "HDD"}},
                    {{"model", "KXG60ZNV512G TOSHIBA"}, {"mediaType", "Unspecified"}}}));
    // Without mediaType the physical-disk query does not run (its first COM call would fail).
    const Qeth::Platform::FaultInjection::Scoped secondQueryFails("CoCreateInstance", 0x80004005, 1);
    // If the physical-disk query ran, the injected fault would end this call with an error.
    // Getting the serials proves that the query is skipped when `mediaType` is not asked for.
    EXPECT_EQ(ask("hardDiskDrives", {"serialNumber"}),
              (Rows{{{"serialNumber", "S6PTNM0R"}}, {{"serialNumber", "WD-WCC6Y0000001"}}, {{"serialNumber", "Y9SS10XXXXXX"}}}));
}

// The standard machine's interfaces reduce to `eth0` and `wlan0`; interfaces on neither bus give
// no row.
TEST_F(Components, NetworkInterfacesOnPciOrUsbOnly)
{
    EXPECT_EQ(ask("networkInterfaces", {"name"}), (Rows{{{"name", "eth0"}}, {{"name", "wlan0"}}}));
    EXPECT_EQ(ask("networkInterfaces", {"macAddress", "adapterName", "displayName", "manufacturer", "description", "type"}).at(0),
              (SystemInfoRow{{"macAddress", "8C:16:45:AA:BB:CC"},
                             {"adapterName", "eth0"},
                             {"displayName", "Ethernet Connection (2) I219-LM"},
                             {"manufacturer", "Intel Corporation"},
                             {"description", "Ethernet Connection (2) I219-LM"},
                             {"type", "Ethernet 802.3"}}));
}

// Records in the data file are separated by blank lines. `Silent` has no `productState`, so both
// of its derived fields are empty strings rather than `"false"`.
TEST_F(Components, AntivirusStateBits)
{
    machine.data("securitycenter/antivirus", "displayName=Defensor\nproductState=397568\n\n"
                                             "displayName=Stale\nproductState=397584\n\n"
                                             "displayName=Off\nproductState=393472\n\n"
                                             "displayName=Silent\n");
    EXPECT_EQ(ask("antivirus", {"name", "enabled", "updated"}),
              (Rows{{{"name", "Defensor"}, {"enabled", "true"}, {"updated", "true"}},
                    {{"name", "Stale"}, {"enabled", "true"}, {"updated", "false"}},
                    {{"name", "Off"}, {"enabled", "false"}, {"updated", "true"}},
                    {{"name", "Silent"}, {"enabled", ""}, {"updated", ""}}}));

    // A state that is no number, or too large a one, ends the query with the answer's texts.
    const auto failure = [](const std::vector<std::string>& fields) -> std::string {
        // Only these two exception types are caught and labelled. Any other exception propagates
        // and fails the test.
        try {
            ask("antivirus", fields);
        } catch (const std::invalid_argument& error) {
            return std::string("invalid_argument: ") + error.what();
        } catch (const std::out_of_range& error) {
            return std::string("out_of_range: ") + error.what();
        }
        return "no error";
    };
    // (The layer reads a machine's facts once: each list is on a machine of its own.)
    {
        MachineTree broken;
        broken.data("securitycenter/antivirus", "displayName=Broken\nproductState=on\n");
        // Both derived fields read the state through `stoi`, so either field alone is enough to
        // make `"on"` fail.
        EXPECT_EQ(failure({"enabled"}), "invalid_argument: invalid stoi argument");
        EXPECT_EQ(failure({"updated"}), "invalid_argument: invalid stoi argument");
        // Asking only for `name` never parses the state, so the broken record is still listed.
        EXPECT_EQ(ask("antivirus", {"name"}), (Rows{{{"name", "Broken"}}}));
    }
    MachineTree huge;
    // 99999999999 is beyond the range of `int`, so `stoi` throws `out_of_range`, even when `name`
    // is requested alongside.
    huge.data("securitycenter/antivirus", "displayName=Huge\nproductState=99999999999\n");
    EXPECT_EQ(failure({"name", "updated"}), "out_of_range: stoi argument out of range");
}

TEST_F(Components, FirewallOneRowWhateverIsAsked)
{
    // Unlike `cpu`, the firewall keeps a duplicated field twice in its single row. The standard
    // machine's firewall reads as disabled.
    EXPECT_EQ(ask("firewall", {"enabled", "enabled"}), (Rows{{{"enabled", "false"}, {"enabled", "false"}}}));
    MachineTree guarded;  // the layer reads a machine's facts once
    // `ENABLED=yes` in the ufw configuration is what turns `enabled` to `"true"`.
    guarded.file("/etc/ufw/ufw.conf", "ENABLED=yes\n");
    EXPECT_EQ(ask("firewall", {"enabled"}), (Rows{{{"enabled", "true"}}}));
    // With no fields the firewall still answers its one row, empty.
    EXPECT_EQ(ask("firewall", {}), (Rows{SystemInfoRow{}}));
}

TEST_F(Components, WebcamsBoardAndComputer)
{
    EXPECT_EQ(ask("webcams", {"name", "manufacturer", "device"}),
              (Rows{{{"name", "Integrated Camera"},
                     {"manufacturer", "Chicony Electronics Co.,Ltd."},
                     {"device", "USB\\VID_04F2&PID_B604&MI_00\\1-3:1.0"}}}));
    EXPECT_EQ(ask("device", {"manufacturer", "product", "version", "serialNumber"}),
              (Rows{{{"manufacturer", "LENOVO"}, {"product", "20HRCTO1WW"}, {"version", "SDK0J40697 WIN"}, {"serialNumber", "L1HF000000"}}}));
    EXPECT_EQ(ask("computer", {"manufacturer", "domain", "model", "name"}),
              (Rows{{{"manufacturer", "LENOVO"}, {"domain", "example.org"}, {"model", "ThinkPad X1 Carbon 5th"}, {"name", "bench"}}}));
    MachineTree withoutUsb;  // the layer reads a machine's facts once
    Qeth::Test::buildStandardMachine(withoutUsb);
    // With the USB tree gone no webcam is found, and the answer is an empty list rather than an
    // error.
    withoutUsb.remove("/sys/bus/usb");
    EXPECT_TRUE(ask("webcams", {"name"}).empty());
}

TEST_F(Components, InstalledProgramsRowsFollowTheRequestedFields)
{
    // The unknown `"foo"` is skipped and the other fields are kept in requested order, with one
    // row for each package in the standard machine's package data.
    const Rows rows = ask("installedPrograms", {"displayName", "architecture", "foo", "installationContext", "version", "publisher"});
    EXPECT_EQ(rows, (Rows{{{"displayName", "bash"}, {"architecture", "x86_64"}, {"installationContext", "ALL_USERS"},
                           {"version", "5.2.15-2+b2"}, {"publisher", "Matthias Klose"}},
                          {{"displayName", "libc6"}, {"architecture", "x86"}, {"installationContext", "ALL_USERS"},
                           {"version", "2.36-9"}, {"publisher", "GNU Libc Maintainers"}},
                          {{"displayName", "tzdata"}, {"architecture", "x86_64"}, {"installationContext", "ALL_USERS"},
                           {"version", "2024a-0+deb12u1"}, {"publisher", "GNU Libc Maintainers"}}}));
    // With only an unknown field there is still one empty row per package. This differs from
    // `cpu`, which gives no rows in the same case.
    EXPECT_EQ(ask("installedPrograms", {"foo"}), (Rows{SystemInfoRow{}, SystemInfoRow{}, SystemInfoRow{}}));
}

}  // namespace
