// The facts that identify this machine: the processor signature, the first physical disk's
// serial number, the primary network interface and the operating system's name.
#pragma once

#include <string>
#include <vector>

namespace Qeth::Base {

struct NetworkInterfaceInfo {
    std::string name;
    std::string displayName;
    std::string adapterName;
    std::string macAddress;
};

class MachineIdentity {
public:
    MachineIdentity();

    // CPUID leaf 1 EAX (family, model, stepping) as eight upper-case hexadecimal digits; kept.
    const std::string& getProcessorInfoAndFeatureBits();
    // The serial number of physical drive 0, trimmed; empty until it could be read once.
    const std::vector<std::string>& getDiskSerialNumbers();
    // The interfaces whose MAC address is the host's node id (normally one), read on every call.
    std::vector<NetworkInterfaceInfo> getNetworkInterfaces();

    std::string processorInfoAndFeatureBits;
    std::vector<std::string> diskSerialNumbers;
    std::string osName;
};

// The serial number in the storage descriptor of "\\.\PhysicalDrive<number>", unchanged; empty
// when the drive cannot be opened or queried or reports none.
std::string readPhysicalDriveSerialNumber(const std::string& driveNumber);

}  // namespace Qeth::Base
