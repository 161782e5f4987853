// The inventory components: one per kind of machine fact, each answering rows of (field, value)
// pairs for the fields a request names. Most read WMI through querySystemInfo.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Qeth::Base {

// One object (a processor, a disk, an adapter...): (field name as requested, value) pairs in the
// order of the requested fields.
using SystemInfoRow = std::vector<std::pair<std::string, std::string>>;

class SystemComponent {
public:
    virtual ~SystemComponent();
    virtual std::vector<SystemInfoRow> query(const std::vector<std::string>& fields) = 0;
};

class SystemComponent_windows : public SystemComponent {
public:
    ~SystemComponent_windows() override;
    // "SELECT a, b  FROM <class>": every column followed by "," (not the last) and a blank.
    virtual std::wstring buildQuery(std::vector<std::wstring> columns, std::wstring className);
    // The WMI class, possibly with a WHERE clause; empty for components without WMI.
    virtual std::wstring className() = 0;
    // One WMI property per field, in order; raises "systeminfo.unknown.field" for an unknown one.
    virtual std::vector<std::wstring> fieldsToColumns(std::vector<std::string> fields) = 0;

    // Runs the WQL query in the namespace and reports column i of every object under field i.
    std::vector<SystemInfoRow> querySystemInfo(std::vector<std::string> fields, std::vector<std::wstring> columns,
                                               std::wstring className, std::wstring wmiNamespace);
};

#define QETH_SYSTEM_COMPONENT(Name)                                                         \
    class Name : public SystemComponent_windows {                                          \
    public:                                                                                \
        std::vector<SystemInfoRow> query(const std::vector<std::string>& fields) override; \
        std::wstring className() override;                                                 \
        std::vector<std::wstring> fieldsToColumns(std::vector<std::string> fields) override; \
    };

QETH_SYSTEM_COMPONENT(OperationSystemComponent)
QETH_SYSTEM_COMPONENT(OwnerComponent)
QETH_SYSTEM_COMPONENT(BaseBoardComponent)
QETH_SYSTEM_COMPONENT(CpuComponent)
QETH_SYSTEM_COMPONENT(HardDiskDrivesComponent)
QETH_SYSTEM_COMPONENT(DiskDrivesComponent)
QETH_SYSTEM_COMPONENT(PhysicalDiskDrivesComponent)
QETH_SYSTEM_COMPONENT(NetworkInterfacesComponent)
QETH_SYSTEM_COMPONENT(InstalledProgramsComponent)
QETH_SYSTEM_COMPONENT(AntivirusComponent)
QETH_SYSTEM_COMPONENT(FirewallComponent)
QETH_SYSTEM_COMPONENT(PnPEntityUsbvideo)
QETH_SYSTEM_COMPONENT(ComputerSystemComponent)

#undef QETH_SYSTEM_COMPONENT

class SystemComponentFactory {
public:
    // A new component for one of the eleven names (case-sensitive); any other name raises
    // "systeminfo.unknown.component".
    static std::shared_ptr<SystemComponent> CreateComponent(const std::string& type);
};

}  // namespace Qeth::Base
