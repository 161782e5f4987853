// A machine of the tests' own below a private directory: the files of /etc, /proc, /sys,
// /run/udev and /var/lib/dpkg that the platform layer reads (QETH_SYSTEM_ROOT), and the layer's
// data directory (QETH_PLATFORM_ROOT) for the antivirus list and registry keys.
#pragma once

#include "platform/wbem/SystemFacts.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace Qeth::Test {

// Member order matters: temp, then systemRoot and dataRoot, then the two ScopedEnvironment
// members, because members are built in declaration order, not in the order of the initialiser
// list. Each variable therefore receives the c_str() of a string that already exists, and on
// destruction the environment members go first and the temporary directory last.
class MachineTree {
    // Being the first member, it is destroyed last, after every member that names a path inside
    // it.
    TempDirectory temp;  // first: the roots below are made from it

public:
    // With a temporary directory /tmp/x, QETH_SYSTEM_ROOT becomes /tmp/x/machine and
    // QETH_PLATFORM_ROOT becomes /tmp/x/data.
    MachineTree()
        : systemRoot(temp.path() + "/machine"), dataRoot(temp.path() + "/data"),
          systemVariable("QETH_SYSTEM_ROOT", systemRoot.c_str()), dataVariable("QETH_PLATFORM_ROOT", dataRoot.c_str())
    {
        // Both roots exist even when a test writes nothing, so code reading an untouched tree
        // finds empty folders rather than missing ones.
        std::filesystem::create_directories(systemRoot);
        std::filesystem::create_directories(dataRoot);
    }

    // Writes a file of the machine (an absolute path such as /etc/os-release).
    void file(const std::string& path, const std::string& content) const { write(systemRoot + path, content); }
    // A symbolic link of the machine, with a target relative to the link's folder.
    void link(const std::string& path, const std::string& target) const
    {
        // create_symlink does not make the parent folders and throws when the link path already
        // exists; the target is stored as written and is resolved against the link's folder only
        // when followed.
        std::filesystem::create_directories(std::filesystem::path(systemRoot + path).parent_path());
        std::filesystem::create_symlink(target, systemRoot + path);
    }
    // For folders that must exist without files, such as the driver folders that driver links
    // point to.
    void directory(const std::string& path) const { std::filesystem::create_directories(systemRoot + path); }
    // remove_all deletes the path and everything below it without following links inside it; a
    // missing path is not an error. Tests use it to take parts out of the standard machine.
    void remove(const std::string& path) const { std::filesystem::remove_all(systemRoot + path); }
    // Writes a file of the layer's data directory (a path relative to it).
    void data(const std::string& path, const std::string& content) const { write(dataRoot + "/" + path, content); }
    // Like directory, but below the data root.
    void dataDirectory(const std::string& path) const { std::filesystem::create_directories(dataRoot + "/" + path); }

    // Sets the modification time of a machine path or data path.
    static void touch(const std::string& fullPath, std::time_t when)
    {
        // times[0] is the access time and times[1] the modification time, both set to `when` with
        // zero nanoseconds. Unlike the other helpers, this static method knows no root, so it
        // takes a full path such as machine.systemRoot + "/var/lib/dpkg/info/bash.list";
        // AT_SYMLINK_NOFOLLOW changes a link itself, not its target.
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        if (::utimensat(AT_FDCWD, fullPath.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::runtime_error("utimensat " + fullPath);
    }

    // Public so that tests can build full paths for touch; const so that the pointers given to the
    // environment members stay valid.
    const std::string systemRoot;
    const std::string dataRoot;

private:
    // Makes the parent folders, empties an existing file and writes the bytes unchanged in binary
    // mode, so embedded NUL bytes survive; a failure to open or write shows in the stream state
    // and throws.
    static void write(const std::string& path, const std::string& content)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + path);
    }

    // Declared last, so they are built after the root strings whose c_str() they receive.
    ScopedEnvironment systemVariable;
    ScopedEnvironment dataVariable;
};

// The machine most tests use. Its facts, as the layer must report them:
// - Testix GNU/Linux 7 (tern), kernel 6.1.0-test-amd64 "#1 SMP Testix 6.1.99-1", machine id
//   0123456789abcdef0123456789abcdef, host bench.example.org;
// - two processor packages (GenuineIntel, "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz" / "... 6238 ...");
// - disks sda (SSD, serial from the SCSI serial page), sdb (HDD, serial from udev), nvme0n1
//   (no rotational flag, serial from sysfs), plus loop0 and sr0 which are no physical disks;
// - interfaces lo (1, virtual), eth0 (2, PCI, Intel), wlan0 (3, USB), docker0 (4, virtual);
// - a USB camera (two interfaces on uvcvideo) and the USB Wi-Fi interface;
// - the DMI board of LENOVO;
// - the dpkg packages bash (native), tzdata (all), libc6 (i386) and a removed one.
inline void buildStandardMachine(const MachineTree& machine)
{
    // Each value ends in a newline, as the kernel and the system write them, so the reading code
    // has to strip it.
    machine.file("/etc/os-release", "NAME=\"Testix GNU/Linux\"\nVERSION=\"7 (tern)\"\nPRETTY_NAME=\"Testix GNU/Linux 7 (tern)\"\n");
    machine.file("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    machine.file("/proc/sys/kernel/osrelease", "6.1.0-test-amd64\n");
    machine.file("/proc/sys/kernel/version", "#1 SMP Testix 6.1.99-1\n");
    machine.file("/proc/sys/kernel/hostname", "bench.example.org\n");
    // "(none)" is the text Linux shows when no domain name is set.
    machine.file("/proc/sys/kernel/domainname", "(none)\n");

    // The entries are separated by blank lines, each giving processor, vendor, family, model,
    // name, stepping and physical id.
    std::string cpuinfo;
    const char* names[] = {"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz", "Intel(R) Xeon(R) Gold 6238 CPU @ 2.10GHz"};
    // For processors 0 and 1, package is 1: physical id 1, the second name, stepping 7. For
    // processors 2 and 3, package is 0: physical id 0, the first name, stepping 6. That makes two
    // packages of two processors each.
    for (int processor = 0; processor < 4; ++processor) {
        const int package = processor < 2 ? 1 : 0;  // listed out of order on purpose
        cpuinfo += "processor\t: " + std::to_string(processor) + "\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n" +
                   "model\t\t: 85\nmodel name\t: " + names[package] + "\nstepping\t: " + std::to_string(6 + package) +
                   "\nphysical id\t: " + std::to_string(package) + "\n\n";
    }
    // Written once, after the whole text is built, because file replaces the file's content.
    machine.file("/proc/cpuinfo", cpuinfo);

    // Disks.
    const std::string sata = "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
    // The trailing spaces in the model and vendor texts are kept, so the reader must trim them.
    machine.file(sata + "/model", "Samsung SSD 870 \n");
    machine.file(sata + "/vendor", "ATA     \n");
    machine.file(sata + "/rev", "2B6Q\n");
    // std::string with an explicit length keeps the NUL bytes, which the const char* constructor
    // would cut off at the first one; the text after them keeps its leading and trailing spaces.
    machine.file(sata + "/vpd_pg80", std::string("\x00\x80\x00\x0C", 4) + "  S6PTNM0R  ");
    // sda's rotational flag is 0, which makes it the SSD.
    machine.file(sata + "/block/sda/queue/rotational", "0\n");
    machine.file(sata + "/block/sda/dev", "8:0\n");
    // The link's folder is sata/block/sda; ".." is block, "../.." is the device folder, "../../.."
    // is target0:0:0, and adding "0:0:0:0" leads back to the device folder.
    machine.link(sata + "/block/sda/device", "../../../0:0:0:0");
    // From /sys/block, ".." is /sys, so the target is /sys/devices/... as written.
    machine.link("/sys/block/sda", "../devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda");

    // This device has no vendor, rev or vpd_pg80 file, so its serial can come only from the udev
    // file below.
    const std::string sata2 = "/sys/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0";
    machine.file(sata2 + "/model", "WDC WD10EZEX-08W\n");
    machine.file(sata2 + "/block/sdb/queue/rotational", "1\n");
    // The udev file b8:16 is named after the major:minor number in this dev file.
    machine.file(sata2 + "/block/sdb/dev", "8:16\n");
    // Only sdb has a removable file.
    machine.file(sata2 + "/block/sdb/removable", "0\n");
    machine.link(sata2 + "/block/sdb/device", "../../../1:0:0:0");
    machine.link("/sys/block/sdb", "../devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sdb");
    machine.file("/run/udev/data/b8:16", "S:disk/by-id/ata-WDC\nE:ID_MODEL=WDC_WD10EZEX-08W\nE:ID_SERIAL_SHORT=WD-WCC6Y0000001\n");

    // Model and serial belong to the controller nvme0, the block device nvme0n1 sits below it, and
    // it has no queue/rotational file.
    const std::string nvme = "/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
    machine.file(nvme + "/model", "KXG60ZNV512G TOSHIBA\n");
    // The serial starts with spaces, which the reader must trim.
    machine.file(nvme + "/serial", "  Y9SS10XXXXXX\n");
    machine.file(nvme + "/nvme0n1/dev", "259:0\n");
    // From the folder nvme0/nvme0n1, "../.." is the nvme folder, so the link leads to the
    // controller nvme0.
    machine.link(nvme + "/nvme0n1/device", "../../nvme0");
    machine.link("/sys/block/nvme0n1", "../devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1");

    // loop0 sits below devices/virtual and has no device link.
    machine.file("/sys/devices/virtual/block/loop0/queue/rotational", "1\n");
    machine.link("/sys/block/loop0", "../devices/virtual/block/loop0");
    const std::string optical = "/sys/devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0";
    // sr0's SCSI device has a type file, unlike the disks, and no queue folder.
    machine.file(optical + "/type", "5\n");
    machine.file(optical + "/model", "DVD-RW\n");
    machine.link(optical + "/block/sr0/device", "../../../2:0:0:0");
    machine.link("/sys/block/sr0", "../devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sr0");

    // Buses.
    machine.directory("/sys/bus/pci/drivers/e1000e");
    machine.directory("/sys/bus/usb/drivers/uvcvideo");
    machine.directory("/sys/bus/usb/drivers/r8188eu");

    // Network interfaces.
    const auto interface = [&](const std::string& dir, int index, const std::string& address, int type) {
        machine.file(dir + "/ifindex", std::to_string(index) + "\n");
        machine.file(dir + "/address", address + "\n");
        machine.file(dir + "/type", std::to_string(type) + "\n");
    };
    interface("/sys/devices/virtual/net/lo", 1, "00:00:00:00:00:00", 772);
    // The class link leads to devices/virtual, which marks lo as virtual, as docker0 is marked
    // below.
    machine.link("/sys/class/net/lo", "../../devices/virtual/net/lo");

    // The network function's PCI IDs and revision, each in 0x-prefixed hexadecimal.
    const std::string pci = "/sys/devices/pci0000:00/0000:00:1f.6";
    machine.file(pci + "/vendor", "0x8086\n");
    machine.file(pci + "/device", "0x15b7\n");
    machine.file(pci + "/subsystem_vendor", "0x17aa\n");
    machine.file(pci + "/subsystem_device", "0x2245\n");
    machine.file(pci + "/revision", "0x31\n");
    // From the function's folder, "../../.." is /sys, so the link leads to /sys/bus/pci.
    machine.link(pci + "/subsystem", "../../../bus/pci");
    machine.link(pci + "/driver", "../../../bus/pci/drivers/e1000e");
    interface(pci + "/net/eth0", 2, "8c:16:45:aa:bb:cc", 1);
    // From pci/net/eth0, "../.." is the PCI function's folder and "../../.." its parent, so the
    // link leads back to the function.
    machine.link(pci + "/net/eth0/device", "../../../0000:00:1f.6");
    machine.link("/sys/class/net/eth0", "../../devices/pci0000:00/0000:00:1f.6/net/eth0");
    // Named "n" and the interface index, so n2 belongs to eth0, whose ifindex is 2.
    machine.file("/run/udev/data/n2", "E:ID_MODEL_FROM_DATABASE=Ethernet Connection (2) I219-LM\n"
                                      "E:ID_VENDOR_FROM_DATABASE=Intel Corporation\n");

    // The USB controller's PCI function; the Wi-Fi adapter and the camera hang below it, so a walk
    // up from either reaches a PCI parent.
    const std::string hub = "/sys/devices/pci0000:00/0000:00:14.0";
    machine.link(hub + "/subsystem", "../../../bus/pci");
    machine.file(hub + "/vendor", "0x8086\n");
    machine.file(hub + "/device", "0xa36d\n");
    const std::string wifi = hub + "/usb1/1-2";
    // USB IDs are written as four hexadecimal digits without "0x", unlike the PCI files.
    machine.file(wifi + "/idVendor", "0bda\n");
    machine.file(wifi + "/idProduct", "8179\n");
    machine.file(wifi + "/serial", "00E04C0001\n");
    machine.file(wifi + "/product", "802.11n NIC\n");
    // From the device folder 1-2, five ".." reach /sys; the interface folder below it needs six.
    machine.link(wifi + "/subsystem", "../../../../../bus/usb");
    machine.link(wifi + "/1-2:1.0/subsystem", "../../../../../../bus/usb");
    machine.file(wifi + "/1-2:1.0/bInterfaceNumber", "00\n");
    machine.link(wifi + "/1-2:1.0/driver", "../../../../../../bus/usb/drivers/r8188eu");
    // The net folder sits below the USB interface 1-2:1.0, not below the device 1-2.
    interface(wifi + "/1-2:1.0/net/wlan0", 3, "00:e0:4c:00:00:01", 1);
    machine.link(wifi + "/1-2:1.0/net/wlan0/device", "../../../1-2:1.0");
    machine.link("/sys/class/net/wlan0", "../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/net/wlan0");

    interface("/sys/devices/virtual/net/docker0", 4, "02:42:ac:11:00:01", 1);
    machine.link("/sys/class/net/docker0", "../../devices/virtual/net/docker0");

    // USB devices as /sys/bus/usb/devices lists them.
    const std::string camera = hub + "/usb1/1-3";
    // The camera has no net folder and no subsystem links; it is found only through the
    // /sys/bus/usb/devices list below.
    machine.file(camera + "/idVendor", "04f2\n");
    machine.file(camera + "/idProduct", "b604\n");
    machine.file(camera + "/product", "Integrated Camera\n");
    machine.file(camera + "/manufacturer", "Chicony Electronics Co.,Ltd.\n");
    for (const char* function : {"1-3:1.0", "1-3:1.1"}) {
        const std::string dir = camera + "/" + function;
        // Interface 1-3:1.0 gets number 00 and subclass 01; interface 1-3:1.1 gets 01 and 02.
        machine.file(dir + "/bInterfaceNumber", std::string(function) == "1-3:1.0" ? "00\n" : "01\n");
        machine.file(dir + "/bInterfaceSubClass", std::string(function) == "1-3:1.0" ? "01\n" : "02\n");
        machine.link(dir + "/driver", "../../../../../../bus/usb/drivers/uvcvideo");
    }
    // The first three characters are the device part, which holds here because both device names
    // have three characters: "1-3:1.1" gives ".../usb1/1-3/1-3:1.1", while "1-3" has no longer
    // part and gives ".../usb1/1-3".
    for (const std::string name : {"1-2", "1-2:1.0", "1-3", "1-3:1.0", "1-3:1.1"}) {
        const std::string device = name.substr(0, 3);
        // From /sys/bus/usb/devices, "../../.." is /sys.
        const std::string target = "../../../devices/pci0000:00/0000:00:14.0/usb1/" + device +
                                   (name.size() > 3 ? "/" + name : std::string());
        machine.link("/sys/bus/usb/devices/" + name, target);
    }

    // DMI.
    machine.file("/sys/class/dmi/id/board_vendor", "LENOVO\n");
    // These board fields sit beside board_vendor; sys_vendor and product_name are written too.
    machine.file("/sys/class/dmi/id/board_name", "20HRCTO1WW\n");
    machine.file("/sys/class/dmi/id/board_version", "SDK0J40697 WIN\n");
    machine.file("/sys/class/dmi/id/board_serial", "L1HF000000\n");
    machine.file("/sys/class/dmi/id/sys_vendor", "LENOVO\n");
    machine.file("/sys/class/dmi/id/product_name", "ThinkPad X1 Carbon 5th\n");

    // dpkg.
    const std::string native = Platform::System::nativePackageArchitecture();
    // Paragraphs are separated by blank lines, and the description's continuation lines start with
    // a space; oldtool, whose status is deinstall ok config-files, is the removed package and gets
    // no .list file.
    machine.file("/var/lib/dpkg/status",
                 "Package: bash\nEssential: yes\nStatus: install ok installed\nPriority: required\nArchitecture: " + native +
                     "\nVersion: 5.2.15-2+b2\nMaintainer: Matthias Klose <doko@debian.org>\nDescription: GNU Bourne Again SHell\n"
                     " Bash is an sh-compatible command language interpreter.\n Note: continued lines.\n\n"
                     "Package: tzdata\nStatus: install ok installed\nArchitecture: all\nVersion: 2024a-0+deb12u1\n"
                     "Maintainer: GNU Libc Maintainers <debian-glibc@lists.debian.org>\n\n"
                     "Package: libc6\nStatus: install ok installed\nArchitecture: i386\nMulti-Arch: same\nVersion: 2.36-9\n"
                     "Maintainer: GNU Libc Maintainers <debian-glibc@lists.debian.org>\n\n"
                     "Package: oldtool\nStatus: deinstall ok config-files\nArchitecture: " + native + "\nVersion: 1.0\n\n");
    // A .list file is named after its package; for libc6, which is Multi-Arch: same and foreign,
    // the name adds ":i386".
    machine.file("/var/lib/dpkg/info/bash.list", "/bin/bash\n");
    machine.file("/var/lib/dpkg/info/tzdata.list", "/usr/share/zoneinfo\n");
    machine.file("/var/lib/dpkg/info/libc6:i386.list", "/lib/i386-linux-gnu\n");
    // Fixed, distinct modification times, so tests compare against known values rather than the
    // time of the run.
    MachineTree::touch(machine.systemRoot + "/var/lib/dpkg/info/bash.list", 1673784000);     // 2023-01-15 12:00 UTC
    MachineTree::touch(machine.systemRoot + "/var/lib/dpkg/info/tzdata.list", 1709294400);   // 2024-03-01 12:00 UTC
    MachineTree::touch(machine.systemRoot + "/var/lib/dpkg/info/libc6:i386.list", 1690113600);  // 2023-07-23 12:00 UTC
}

}  // namespace Qeth::Test
