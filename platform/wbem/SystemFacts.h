// The machine's own facts, read from the files Linux keeps them in. They back the layer's WMI
// classes, the registry's Uninstall keys, the Security Center and the disk device queries.
//
// Each source is read once per process and kept (platform/wbem/FactCache.h): a request may ask for the
// same facts any number of times, and pays for one reading.
//
// Every path is read below QETH_SYSTEM_ROOT when that variable is set (so that a test can give a
// machine of its own: <root>/etc/os-release, <root>/proc/cpuinfo, <root>/sys/..., <root>/var/lib/
// dpkg/..., <root>/run/udev/data/...). Facts the kernel gives only through a call (the host name
// when no file holds it, the machine type of uname, CPUID) are not redirected.
#pragma once

#include "platform/kernel32/Windows.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Qeth::Platform::System {

// QETH_SYSTEM_ROOT followed by the absolute path (the path alone when the variable is unset).
std::string path(const std::string& absolute);

struct OperatingSystem {
    std::string caption;       // PRETTY_NAME of os-release
    std::string architecture;  // "64-bit" or "32-bit", from the machine type
    std::string serialNumber;  // the machine id
    std::string version;       // the kernel release
    std::string buildNumber;   // the kernel build text
};
OperatingSystem operatingSystem();

struct Processor {
    std::string processorId;   // CPUID leaf 1, EDX then EAX, 16 upper-case hexadecimal digits
    std::string manufacturer;  // vendor_id
    std::string name;          // model name
    std::string version;       // "Model <model>, Stepping <stepping>"
};
// One per processor package, in the order of their physical ids.
std::vector<Processor> processors();

struct Disk {
    std::string blockName;  // the name under /sys/block
    std::string vendor;
    std::string model;
    std::string revision;
    std::string serialNumber;
    bool removable = false;
    int mediaType = 0;  // 4 non-rotational, 3 rotational, 0 unknown
};
// The physical disks (no virtual, optical or boot-partition devices), in the stable order by
// which the layer numbers them: shorter names first, then by name (sda, sdb, ..., sdaa).
std::vector<Disk> physicalDisks();

struct NetworkAdapter {
    std::string interfaceName;
    int index = 0;
    std::string productName;   // udev's model name, else the driver, else the interface name
    std::string manufacturer;  // udev's vendor name
    std::string macAddress;    // 00:1A:2B:3C:4D:5E, empty when the interface has none
    std::string adapterType;   // "Ethernet 802.3" for Ethernet framing, else empty
    std::string pnpDeviceId;   // PCI\..., USB\..., ROOT\NET\nnnn for virtual ones
};
// Every interface of /sys/class/net, by interface index.
std::vector<NetworkAdapter> networkAdapters();

struct BaseBoard {
    std::string manufacturer, product, version, serialNumber;
};
// The board of the DMI tables; nothing when the machine has none.
std::optional<BaseBoard> baseBoard();

struct ComputerSystem {
    std::string manufacturer, model, name, domain;
};
ComputerSystem computerSystem();

struct UsbInterface {
    std::string name;          // the interface's own text, else the device's product
    std::string manufacturer;  // the device's manufacturer text
    std::string deviceId;      // USB\VID_xxxx&PID_xxxx&MI_xx\<interface>
    std::string service;       // the driver; "usbvideo" for the video class driver
};
// The USB interfaces with their drivers, by sysfs name. A camera bound to the video class driver
// counts once, by its video control interface, as one function does on Windows.
std::vector<UsbInterface> usbInterfaces();

struct InstalledPackage {
    std::string name;
    std::string architecture;
    std::string version;
    std::string maintainer;  // the Maintainer field without its e-mail address
};
// The packages of the dpkg database whose state is "installed", by name.
std::vector<InstalledPackage> installedPackages();
// The last change of the package's file list, when dpkg keeps one.
std::optional<FILETIME> packageListTime(const InstalledPackage& package);
// dpkg's name of this machine's architecture (amd64, arm64, i386, ...).
std::string nativePackageArchitecture();

enum class FirewallState { Enabled, Disabled, Absent };
// Enabled when ufw or firewalld reports itself enabled; Disabled when one is installed but off.
FirewallState firewall();

// One object of the Security Center's antivirus list: property names and texts, in file order.
using Properties = std::vector<std::pair<std::string, std::string>>;
// The antivirus products of the layer's data file <dataRoot>/securitycenter/antivirus: blocks of
// "name=value" lines separated by blank lines, one block per product. No file, no product.
std::vector<Properties> antivirusProducts();

// The effective user's login name.
std::string userName();

// A file time of the kernel (seconds and nanoseconds since 1970) as a Windows FILETIME.
FILETIME fileTime(const struct timespec& time);

}  // namespace Qeth::Platform::System
