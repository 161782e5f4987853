/*
 * Collects facts about the running machine from Linux files (os-release, /proc, sysfs, udev data
 * records, the dpkg database, ufw and firewalld configuration) and from uname, geteuid and CPUID,
 * filling the structs declared in SystemFacts.h. Small helpers read trimmed attribute files and
 * split KEY=value lines, blank-line separated "Field: value" paragraphs and udev's "E:" records.
 * Each read* function builds one struct or list from them, and the public functions at the end
 * pass it to readOnce with a key. Files below the machine root are named through path(), and most
 * keys begin with path(""), so a different QETH_SYSTEM_ROOT is read afresh.
 */
#include "platform/wbem/SystemFacts.h"

#include "platform/wbem/FactCache.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace fs = std::filesystem;

namespace Qeth::Platform::System {

namespace {

// Strips blanks at both ends; the unsigned char casts keep std::isspace defined for bytes above
// 127, and an all-blank text gives an empty string.
std::string trim(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// Reads the whole file as bytes: nullopt when it cannot be opened or the input stream hits a hard
// error, while an empty file gives an empty string, so callers can tell a missing file from an
// empty one.
std::optional<std::string> readFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// The trimmed text of a small attribute file, empty when it cannot be read.
std::string readAttribute(const std::string& file)
{
    const auto text = readFile(file);
    return text ? trim(*text) : std::string();
}

// The error_code overload turns a permission or lookup error into false instead of an exception,
// so an unreadable path counts as absent.
bool exists(const std::string& file)
{
    std::error_code ignored;
    return fs::exists(file, ignored);
}

// The last part of what a symbolic link points to ("pci" for .../bus/pci), empty when it is no link.
std::string linkName(const std::string& link)
{
    // read_symlink fails on a path that is no link or does not exist, so both give an empty name.
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    return error ? std::string() : target.filename().string();
}

// Entry names are sorted so results do not depend on the filesystem's listing order; a missing
// directory gives an empty list, and an error part way stops the listing with the names gathered
// so far.
std::vector<std::string> directoryNames(const std::string& directory)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Upper-cases byte by byte through std::toupper; the unsigned char cast keeps bytes above 127 in
// its defined range.
std::string upper(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A sysfs identifier such as "0x8086" as four upper-case hexadecimal digits.
std::string hexId(const std::string& text, int digits)
{
    // Example with 4 digits: " 0x8086\n" trims to "0x8086", loses its prefix and stays "8086";
    // "0xa" becomes "A" and is padded to "000A"; an empty text gives "0000". A longer value is
    // kept whole, not cut to the width.
    std::string value = trim(text);
    if (value.rfind("0x", 0) == 0 || value.rfind("0X", 0) == 0) value = value.substr(2);
    value = upper(value);
    if (static_cast<int>(value.size()) < digits) value.insert(0, static_cast<std::size_t>(digits) - value.size(), '0');
    return value;
}

// The properties udev recorded for a device ("E:NAME=value" lines of /run/udev/data/<id>).
std::map<std::string, std::string> udevProperties(const std::string& id)
{
    // The id names udev's record file: "b" plus the block device's major:minor for disks, "n" plus
    // the interface index for network interfaces. A missing record gives an empty map.
    std::map<std::string, std::string> properties;
    const auto text = readFile(path("/run/udev/data/" + id));
    if (!text) return properties;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("E:", 0) != 0) continue;
        const std::size_t equals = line.find('=');
        // The key is what lies between "E:" and the first '=', the value all after it, so values
        // may contain '=': "E:ID_MODEL=X=1" gives ID_MODEL mapped to "X=1". A repeated key keeps
        // its last value.
        if (equals != std::string::npos) properties[line.substr(2, equals - 2)] = line.substr(equals + 1);
    }
    return properties;
}

// An absent key and an empty value both give an empty string, which callers treat alike as no
// fact.
std::string valueOf(const std::map<std::string, std::string>& map, const std::string& key)
{
    const auto found = map.find(key);
    return found == map.end() ? std::string() : found->second;
}

// KEY=value lines of os-release, quotes removed.
std::map<std::string, std::string> osRelease()
{
    // /etc/os-release is preferred and /usr/lib/os-release read only when the first cannot be
    // read; neither gives an empty map.
    std::map<std::string, std::string> values;
    auto text = readFile(path("/etc/os-release"));
    if (!text) text = readFile(path("/usr/lib/os-release"));
    if (!text) return values;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t equals = line.find('=');
        // Lines without '=' and comment lines are skipped.
        if (equals == std::string::npos || line[0] == '#') continue;
        std::string value = trim(line.substr(equals + 1));
        // Only a matching pair of quotes around the whole value is removed: NAME="Example" gives
        // Example, while a value opened with one quote kind and closed with the other stays as
        // written. A key repeated later in the file overwrites the earlier value.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        values[trim(line.substr(0, equals))] = value;
    }
    return values;
}

// The zero-initialised struct leaves empty strings if uname fails, since its result is not
// checked.
struct utsname unameInfo()
{
    struct utsname names {};
    ::uname(&names);
    return names;
}

// Paragraphs of "Field: value" lines (dpkg's status file, /proc/cpuinfo with ":" and blanks).
std::vector<std::map<std::string, std::string>> paragraphs(const std::string& text)
{
    // Splits text into records at blank lines. A line starting with a space or tab continues the
    // last field, joined with a newline; other lines split at their first colon with both sides
    // trimmed, so cpuinfo's "model name\t: X" gives key "model name". Lines without a colon are
    // ignored.
    std::vector<std::map<std::string, std::string>> result;
    std::map<std::string, std::string> current;
    std::string lastKey;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (trim(line).empty()) {
            // Runs of blank lines make no empty records.
            if (!current.empty()) result.push_back(std::move(current));
            current.clear();
            lastKey.clear();
            continue;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !lastKey.empty()) {
            current[lastKey] += "\n" + trim(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        lastKey = trim(line.substr(0, colon));
        // Within one record the first occurrence of a field wins; a later duplicate is dropped,
        // though continuation lines after it still append to the kept value.
        if (current.find(lastKey) == current.end()) current[lastKey] = trim(line.substr(colon + 1));
    }
    if (!current.empty()) result.push_back(std::move(current));
    return result;
}

// Reads CPUID leaf 1 of the CPU this thread runs on; __get_cpuid returns 0 when the leaf is beyond
// the highest one supported, which gives an empty text, as do builds for other architectures.
std::string processorIdentifier()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return "";
    // Two eight-digit hexadecimal fields make 16 characters, plus the terminating NUL.
    char text[17];
    std::snprintf(text, sizeof text, "%08X%08X", edx, eax);
    return text;
#else
    return "";
#endif
}

// The device's serial number: its own sysfs attribute, the SCSI unit serial page, or udev's record.
std::string diskSerial(const std::string& block)
{
    // The sources are tried in order and the first non-empty one wins.
    for (const std::string& file : {block + "/device/serial", block + "/serial"}) {
        const std::string serial = readAttribute(file);
        if (!serial.empty()) return serial;
    }
    // The unit serial page carries its length in byte 3 and the serial from byte 4 on; the length
    // is clamped to the bytes actually read, so a 12-byte page claiming 20 yields the 8 bytes at
    // offsets 4 to 11.
    if (const auto page = readFile(block + "/device/vpd_pg80"); page && page->size() > 4) {
        const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>((*page)[3]), page->size() - 4);
        const std::string serial = trim(page->substr(4, length));
        if (!serial.empty()) return serial;
    }
    // The dev attribute is "major:minor", which names the udev record; without it there is no
    // serial.
    const std::string dev = readAttribute(block + "/dev");
    return dev.empty() ? std::string() : valueOf(udevProperties("b" + dev), "ID_SERIAL_SHORT");
}

// True for names such as mmcblk0boot0, which carry "boot" after an mmcblk prefix; other names
// containing "boot" do not count.
bool isBootPartition(const std::string& name)
{
    const std::size_t boot = name.find("boot");
    return name.rfind("mmcblk", 0) == 0 && boot != std::string::npos;
}

// The bus device behind a network interface, as Windows writes its Plug and Play identifier.
std::string busDeviceId(const std::string& interfaceDirectory, int& virtualCount)
{
    std::error_code error;
    const std::string deviceLink = interfaceDirectory + "/device";
    if (!fs::exists(deviceLink, error)) {
        char text[32];
        std::snprintf(text, sizeof text, "ROOT\\NET\\%04d", virtualCount++);
        return text;
    }
    const fs::path device = fs::canonical(deviceLink, error);
    if (error) return "";
    // The walk stops at the resolved /sys of the current root or at the filesystem root, whichever
    // comes first.
    const fs::path sysRoot = fs::weakly_canonical(path("/sys"), error);
    // A USB adapter sits below its host controller on the PCI bus: the nearest bus device counts.
    for (fs::path dir = device; !dir.empty() && dir != sysRoot && dir != dir.root_path(); dir = dir.parent_path()) {
        const std::string d = dir.string();
        const std::string bus = linkName(d + "/subsystem");
        // USB interface directories share the usb subsystem but have no idVendor, so the walk
        // passes through them to the device above, whose serial, or else its sysfs name such as
        // "1-2", becomes the instance.
        if (bus == "usb" && exists(d + "/idVendor")) {
            std::string instance = readAttribute(d + "/serial");
            if (instance.empty()) instance = dir.filename().string();
            return "USB\\VID_" + hexId(readAttribute(d + "/idVendor"), 4) + "&PID_" +
                   hexId(readAttribute(d + "/idProduct"), 4) + "\\" + instance;
        }
        if (bus == "pci" && exists(d + "/vendor")) {
            // With vendor 0x1234, device 0x5678, subsystem device 0x0001, subsystem vendor 0x1234
            // and revision 0x03 at 0000:00:1f.6 the result is
            // "PCI\VEN_1234&DEV_5678&SUBSYS_00011234&REV_03\0000:00:1f.6"; the subsystem device
            // comes before its vendor.
            return "PCI\\VEN_" + hexId(readAttribute(d + "/vendor"), 4) + "&DEV_" + hexId(readAttribute(d + "/device"), 4) +
                   "&SUBSYS_" + hexId(readAttribute(d + "/subsystem_device"), 4) +
                   hexId(readAttribute(d + "/subsystem_vendor"), 4) + "&REV_" +
                   hexId(readAttribute(d + "/revision"), 2) + "\\" + dir.filename().string();
        }
    }
    // With no USB or PCI ancestor the device's own subsystem, upper-cased, names the bus,
    // "UNKNOWN" when it has none, followed by the device's directory name.
    const std::string bus = linkName(device.string() + "/subsystem");
    return upper(bus.empty() ? "UNKNOWN" : bus) + "\\" + device.filename().string();
}

std::string formatMac(const std::string& address)
{
    // Upper-cases the address; an empty one or one of only zeros and colons, as on a loopback
    // interface, becomes empty so it reads as no address.
    std::string mac = upper(trim(address));
    if (mac.empty() || mac.find_first_not_of("0:") == std::string::npos) return "";
    return mac;
}

}  // namespace

// An unset or empty QETH_SYSTEM_ROOT gives the path unchanged; with it set to "/tmp/m",
// "/etc/os-release" becomes "/tmp/m/etc/os-release", and path("") gives the root alone, which the
// functions at the end use as cache key.
std::string path(const std::string& absolute)
{
    const char* root = std::getenv("QETH_SYSTEM_ROOT");
    return root != nullptr && *root != '\0' ? std::string(root) + absolute : absolute;
}

namespace {

OperatingSystem readOperatingSystem()
{
    // The caption falls back from PRETTY_NAME to NAME and VERSION joined by a blank, trimmed so a
    // missing VERSION leaves no trailing blank, and then to operatingSystemName().
    OperatingSystem os;
    const auto release = osRelease();
    os.caption = valueOf(release, "PRETTY_NAME");
    if (os.caption.empty()) os.caption = trim(valueOf(release, "NAME") + " " + valueOf(release, "VERSION"));
    if (os.caption.empty()) os.caption = operatingSystemName();

    const struct utsname names = unameInfo();
    const std::string machine = names.machine;
    // Any machine type containing "64", such as x86_64, aarch64 or ppc64le, and s390x count as
    // 64-bit; everything else, armv7l for one, as 32-bit. This comes from uname, so a test root
    // cannot change it.
    os.architecture = machine.find("64") != std::string::npos || machine == "s390x" ? "64-bit" : "32-bit";

    // The systemd machine id, falling back to the D-Bus copy.
    os.serialNumber = readAttribute(path("/etc/machine-id"));
    if (os.serialNumber.empty()) os.serialNumber = readAttribute(path("/var/lib/dbus/machine-id"));

    // The /proc files come first so a test root can supply them; uname's fields are used only when
    // they are unreadable.
    os.version = readAttribute(path("/proc/sys/kernel/osrelease"));
    if (os.version.empty()) os.version = names.release;
    os.buildNumber = readAttribute(path("/proc/sys/kernel/version"));
    if (os.buildNumber.empty()) os.buildNumber = names.version;
    return os;
}

std::vector<Processor> readProcessors()
{
    // Keeps one entry per physical package: the first cpuinfo record of each physical id supplies
    // its fields, the map orders packages by id, and each entry gets the same CPUID text. Records
    // without a processor field are skipped.
    std::vector<Processor> result;
    const auto text = readFile(path("/proc/cpuinfo"));
    if (!text) return result;
    const std::string id = processorIdentifier();
    std::map<long, Processor> packages;
    for (const auto& block : paragraphs(*text)) {
        if (block.find("processor") == block.end()) continue;
        const std::string physical = valueOf(block, "physical id");
        // A missing physical id counts as package 0, as does one strtol cannot read, so such
        // machines report a single processor.
        const long package = physical.empty() ? 0 : std::strtol(physical.c_str(), nullptr, 10);
        if (packages.count(package) != 0) continue;
        Processor cpu;
        cpu.processorId = id;
        cpu.manufacturer = valueOf(block, "vendor_id");
        cpu.name = valueOf(block, "model name");
        const std::string model = valueOf(block, "model");
        const std::string stepping = valueOf(block, "stepping");
        // The version is set only when cpuinfo has both model and stepping; otherwise it stays
        // empty.
        if (!model.empty() && !stepping.empty()) cpu.version = "Model " + model + ", Stepping " + stepping;
        packages[package] = cpu;
    }
    for (auto& [package, cpu] : packages) result.push_back(std::move(cpu));
    return result;
}

std::vector<Disk> readPhysicalDisks()
{
    std::vector<Disk> disks;
    const std::string blockRoot = path("/sys/block");
    for (const std::string& name : directoryNames(blockRoot)) {
        const std::string block = blockRoot + "/" + name;
        std::error_code error;
        const std::string real = fs::canonical(block, error).string();
        // A block device resolving under /devices/virtual/, such as a loop or device-mapper
        // device, is not physical; one that cannot be resolved is skipped too.
        if (error || real.find("/devices/virtual/") != std::string::npos) continue;
        // Devices also need a device link; SCSI peripheral type 5 marks optical drives, and mmcblk
        // boot areas and fd-named devices are skipped.
        if (!exists(block + "/device") || readAttribute(block + "/device/type") == "5" || isBootPartition(name) ||
            name.rfind("fd", 0) == 0)
            continue;
        Disk disk;
        disk.blockName = name;
        disk.vendor = readAttribute(block + "/device/vendor");
        disk.model = readAttribute(block + "/device/model");
        // Without a sysfs model, udev's ID_MODEL from the device's record is used.
        if (disk.model.empty()) {
            const std::string dev = readAttribute(block + "/dev");
            if (!dev.empty()) disk.model = valueOf(udevProperties("b" + dev), "ID_MODEL");
        }
        disk.revision = readAttribute(block + "/device/rev");
        // firmware_rev is the fallback revision attribute.
        if (disk.revision.empty()) disk.revision = readAttribute(block + "/device/firmware_rev");
        disk.serialNumber = diskSerial(block);
        // Only the exact text "1" marks a removable device.
        disk.removable = readAttribute(block + "/removable") == "1";
        const std::string rotational = readAttribute(block + "/queue/rotational");
        // Example: rotational "0" gives 4, "1" gives 3, and a missing or other text 0.
        disk.mediaType = rotational == "0" ? 4 : rotational == "1" ? 3 : 0;
        disks.push_back(std::move(disk));
    }
    // Length first, then name: {sdaa, nvme0n1, sdb, sda} sorts to sda, sdb, sdaa, nvme0n1, so sdaa
    // never lands between sda and sdb; positions in this order become disk numbers.
    std::stable_sort(disks.begin(), disks.end(), [](const Disk& a, const Disk& b) {
        if (a.blockName.size() != b.blockName.size()) return a.blockName.size() < b.blockName.size();
        return a.blockName < b.blockName;
    });
    return disks;
}

std::vector<NetworkAdapter> readNetworkAdapters()
{
    std::vector<NetworkAdapter> adapters;
    const std::string netRoot = path("/sys/class/net");
    for (const std::string& name : directoryNames(netRoot)) {
        const std::string dir = netRoot + "/" + name;
        NetworkAdapter adapter;
        adapter.interfaceName = name;
        // atoi gives 0 when the index file is missing or unreadable.
        adapter.index = std::atoi(readAttribute(dir + "/ifindex").c_str());
        adapter.macAddress = formatMac(readAttribute(dir + "/address"));
        // ARP hardware type 1 is Ethernet; other types leave the adapter type empty.
        if (readAttribute(dir + "/type") == "1") adapter.adapterType = "Ethernet 802.3";
        // udev's record of a network interface is named "n" plus its index.
        const auto udev = udevProperties("n" + std::to_string(adapter.index));
        adapter.productName = valueOf(udev, "ID_MODEL_FROM_DATABASE");
        // The product name falls back to the driver's name, then to the interface name, so it is
        // never empty.
        if (adapter.productName.empty()) adapter.productName = linkName(dir + "/device/driver");
        if (adapter.productName.empty()) adapter.productName = name;
        adapter.manufacturer = valueOf(udev, "ID_VENDOR_FROM_DATABASE");
        adapters.push_back(std::move(adapter));
    }
    std::stable_sort(adapters.begin(), adapters.end(),
                     [](const NetworkAdapter& a, const NetworkAdapter& b) { return a.index < b.index; });
    // Virtual adapters are numbered in index order.
    int virtualCount = 0;
    // The counter is advanced only for interfaces without a device link, so with lo at index 1 and
    // a bridge at index 5 they get 0000 and 0001.
    for (NetworkAdapter& adapter : adapters) adapter.pnpDeviceId = busDeviceId(netRoot + "/" + adapter.interfaceName, virtualCount);
    return adapters;
}

std::optional<BaseBoard> readBaseBoard()
{
    // Without the DMI directory there is no board; with it, each attribute that cannot be read
    // stays empty.
    const std::string dmi = path("/sys/class/dmi/id");
    if (!exists(dmi)) return std::nullopt;
    BaseBoard board;
    board.manufacturer = readAttribute(dmi + "/board_vendor");
    board.product = readAttribute(dmi + "/board_name");
    board.version = readAttribute(dmi + "/board_version");
    board.serialNumber = readAttribute(dmi + "/board_serial");
    return board;
}

ComputerSystem readComputerSystem()
{
    // DMI vendor and product are read without checking the directory, so a machine without DMI
    // gets empty texts here.
    ComputerSystem computer;
    const std::string dmi = path("/sys/class/dmi/id");
    computer.manufacturer = readAttribute(dmi + "/sys_vendor");
    computer.model = readAttribute(dmi + "/product_name");
    std::string host = readAttribute(path("/proc/sys/kernel/hostname"));
    if (host.empty()) host = unameInfo().nodename;
    // The host name splits at its first dot: "alpha.lab" gives name "alpha" and domain "lab"; a
    // name without a dot is kept whole.
    const std::size_t dot = host.find('.');
    computer.name = host.substr(0, dot);
    if (dot != std::string::npos) computer.domain = host.substr(dot + 1);
    if (computer.domain.empty()) {
        const std::string domain = readAttribute(path("/proc/sys/kernel/domainname"));
        // The kernel's NIS domain name reads "(none)" when unset, which counts as no domain.
        if (domain != "(none)") computer.domain = domain;
    }
    return computer;
}

std::vector<UsbInterface> readUsbInterfaces()
{
    // Only sysfs names with a colon, such as "1-2:1.0", are interfaces; the part before the colon,
    // "1-2", is their device, whose vendor, product and texts they share. Root hubs like "usb1"
    // and the devices themselves are skipped.
    std::vector<UsbInterface> interfaces;
    const std::string usbRoot = path("/sys/bus/usb/devices");
    for (const std::string& name : directoryNames(usbRoot)) {
        const std::size_t colon = name.find(':');
        if (colon == std::string::npos) continue;
        const std::string dir = usbRoot + "/" + name;
        const std::string device = usbRoot + "/" + name.substr(0, colon);
        // An interface without a bound driver gets an empty service; for the video class driver
        // only the interface of subclass 01 passes the check below.
        const std::string driver = linkName(dir + "/driver");
        // The video class driver binds both interfaces of a camera; the control one stands for it.
        if (driver == "uvcvideo" && hexId(readAttribute(dir + "/bInterfaceSubClass"), 2) != "01") continue;
        UsbInterface entry;
        entry.service = driver == "uvcvideo" ? "usbvideo" : driver;
        entry.name = readAttribute(dir + "/interface");
        // The interface's own text falls back to the device's product text.
        if (entry.name.empty()) entry.name = readAttribute(device + "/product");
        entry.manufacturer = readAttribute(device + "/manufacturer");
        // Example: vendor 0x1234, product 0x5678 and interface number 00 on "1-2:1.0" give
        // "USB\VID_1234&PID_5678&MI_00\1-2:1.0".
        entry.deviceId = "USB\\VID_" + hexId(readAttribute(device + "/idVendor"), 4) + "&PID_" +
                         hexId(readAttribute(device + "/idProduct"), 4) + "&MI_" +
                         hexId(readAttribute(dir + "/bInterfaceNumber"), 2) + "\\" + name;
        interfaces.push_back(std::move(entry));
    }
    return interfaces;
}

std::string readNativePackageArchitecture()
{
    // Maps uname's machine type to dpkg's architecture name, x86_64 to amd64 and i686 to i386; an
    // unknown type is returned as it stands.
    const std::string machine = unameInfo().machine;
    static const std::map<std::string, std::string> names = {
        {"x86_64", "amd64"}, {"aarch64", "arm64"}, {"armv7l", "armhf"}, {"armv6l", "armel"}, {"i386", "i386"},
        {"i486", "i386"},    {"i586", "i386"},     {"i686", "i386"},    {"ppc64le", "ppc64el"}, {"s390x", "s390x"},
        {"riscv64", "riscv64"}, {"mips64", "mips64el"}, {"loongarch64", "loong64"}};
    const auto found = names.find(machine);
    return found == names.end() ? machine : found->second;
}

std::vector<InstalledPackage> readInstalledPackages()
{
    std::vector<InstalledPackage> packages;
    const auto text = readFile(path("/var/lib/dpkg/status"));
    if (!text) return packages;
    for (const auto& record : paragraphs(*text)) {
        std::istringstream status(valueOf(record, "Status"));
        std::string want, flag, state;
        // Status holds three words, want, flag and state, as in "install ok installed"; only the
        // third decides, and a record without a Package field is skipped.
        status >> want >> flag >> state;
        if (state != "installed" || valueOf(record, "Package").empty()) continue;
        // The maintainer keeps only the text before the first '<', trimmed, and the whole field
        // when it has no '<'.
        InstalledPackage package;
        package.name = valueOf(record, "Package");
        package.architecture = valueOf(record, "Architecture");
        package.version = valueOf(record, "Version");
        package.maintainer = trim(valueOf(record, "Maintainer").substr(0, valueOf(record, "Maintainer").find('<')));
        packages.push_back(std::move(package));
    }
    // The stable sort leaves same-named packages of different architectures in file order.
    std::stable_sort(packages.begin(), packages.end(),
                     [](const InstalledPackage& a, const InstalledPackage& b) { return a.name < b.name; });
    return packages;
}

std::optional<FILETIME> readPackageListTime(const InstalledPackage& package)
{
    // dpkg names a multi-arch package's list "<name>:<arch>.list" and others "<name>.list"; the
    // first that stat finds supplies its modification time, and neither gives nothing.
    const std::string info = path("/var/lib/dpkg/info/");
    for (const std::string& list : {info + package.name + ":" + package.architecture + ".list", info + package.name + ".list"}) {
        struct stat data {};
        if (::stat(list.c_str(), &data) == 0) return fileTime(data.st_mtim);
    }
    return std::nullopt;
}

FirewallState readFirewall()
{
    // Absent unless a firewall's configuration is found; each one found makes the state at least
    // Disabled, and the first enabled one returns at once.
    FirewallState state = FirewallState::Absent;
    if (const auto ufw = readFile(path("/etc/ufw/ufw.conf"))) {
        state = FirewallState::Disabled;
        std::istringstream lines(*ufw);
        std::string line;
        while (std::getline(lines, line)) {
            std::string setting = trim(line);
            // Quotes are dropped so ENABLED="yes" counts like ENABLED=yes; inner blanks are kept,
            // so "ENABLED = yes" does not match.
            setting.erase(std::remove(setting.begin(), setting.end(), '"'), setting.end());
            if (setting == "ENABLED=yes") return FirewallState::Enabled;
        }
    }
    if (exists(path("/etc/firewalld"))) {
        state = FirewallState::Disabled;
        // The enablement link counts by itself (its absolute target lies outside a test root).
        std::error_code error;
        if (fs::exists(fs::symlink_status(path("/etc/systemd/system/multi-user.target.wants/firewalld.service"), error)))
            return FirewallState::Enabled;
    }
    return state;
}

std::vector<Properties> readAntivirusProducts()
{
    // Reads the layer's data file rather than the machine root, and keeps every name=value pair in
    // file order, duplicates included.
    std::vector<Properties> products;
    const auto text = readFile(dataRoot() + "/securitycenter/antivirus");
    if (!text) return products;
    Properties current;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // A trailing carriage return is dropped so files with CRLF line ends read alike.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (trim(line).empty()) {
            if (!current.empty()) products.push_back(std::move(current));
            current.clear();
            continue;
        }
        const std::size_t equals = line.find('=');
        // Names are trimmed but values kept as written; lines without '=' are ignored.
        if (equals != std::string::npos) current.emplace_back(trim(line.substr(0, equals)), line.substr(equals + 1));
    }
    if (!current.empty()) products.push_back(std::move(current));
    return products;
}

std::string readUserName()
{
    // Looks up the effective user id, so a process running under a changed effective id reports
    // that user; an id without a passwd entry gives an empty name.
    const struct passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

}  // namespace

FILETIME fileTime(const struct timespec& time)
{
    // Counts 100-nanosecond ticks since the FILETIME epoch; 11644473600 is the seconds between
    // that epoch and the Unix one. For tv_sec 0 and tv_nsec 0 the ticks are 116444736000000000,
    // split into high word 0x019DB1DE and low word 0xD53E8000.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(time.tv_sec) + 11644473600ULL) * 10000000ULL +
                                static_cast<std::uint64_t>(time.tv_nsec) / 100;
    FILETIME result{};
    result.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFULL);
    result.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return result;
}

// Each source is read once per process (platform/wbem/FactCache.h): per machine root, the antivirus
// list per data root, the user's name per user id.

OperatingSystem operatingSystem() { return readOnce<readOperatingSystem>(path("")); }
// Keyed by the machine root alone, so a repeated call under the same QETH_SYSTEM_ROOT gets the
// kept facts.
std::vector<Processor> processors() { return readOnce<readProcessors>(path("")); }
std::vector<Disk> physicalDisks() { return readOnce<readPhysicalDisks>(path("")); }
std::vector<NetworkAdapter> networkAdapters() { return readOnce<readNetworkAdapters>(path("")); }
std::optional<BaseBoard> baseBoard() { return readOnce<readBaseBoard>(path("")); }
ComputerSystem computerSystem() { return readOnce<readComputerSystem>(path("")); }
std::vector<UsbInterface> usbInterfaces() { return readOnce<readUsbInterfaces>(path("")); }
std::vector<InstalledPackage> installedPackages() { return readOnce<readInstalledPackages>(path("")); }
std::optional<FILETIME> packageListTime(const InstalledPackage& package)
{
    // The key joins the root and the package's name:arch with a newline, so each package under
    // each root has its own entry.
    return readOnce<readPackageListTime>(path("") + "\n" + package.name + ":" + package.architecture, package);
}
// The key is empty because the machine type comes from uname, which no root redirects.
std::string nativePackageArchitecture() { return readOnce<readNativePackageArchitecture>(""); }
FirewallState firewall() { return readOnce<readFirewall>(path("")); }
// Keyed by the data root, where the antivirus file lives.
std::vector<Properties> antivirusProducts() { return readOnce<readAntivirusProducts>(dataRoot()); }
// Keyed by the effective user id, so a changed id is looked up anew.
std::string userName() { return readOnce<readUserName>(std::to_string(::geteuid())); }

}  // namespace Qeth::Platform::System
