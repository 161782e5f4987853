/*
 * Gathers the machine's identity facts. The processor signature and the disk serial are worked out
 * on their first request and kept in public members, so an empty member means "not read yet" and
 * an empty result is tried again on the next call. Network interfaces are filtered against Poco's
 * node id on every call. osName is set once, at construction. readPhysicalDriveSerialNumber makes
 * two storage property queries: the first gets the descriptor's size, the second the descriptor
 * itself.
 */
#include "base/MachineIdentity.h"

#include "platform/kernel32/Device.h"
#include "platform/Platform.h"

#include <Poco/Environment.h>
#include <Poco/Net/NetworkInterface.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace Qeth::Base {

namespace {
// "-" made ":" and letters upper case, the form in which addresses are compared and reported.
std::string normalisedAddress(std::string text)
{
    // This lets "ab-cd" and "AB:CD" compare equal.
    std::replace(text.begin(), text.end(), '-', ':');
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}
}  // namespace

MachineIdentity::MachineIdentity() : osName(Platform::operatingSystemName()) {}

const std::string& MachineIdentity::getProcessorInfoAndFeatureBits()
{
    if (processorInfoAndFeatureBits.empty()) {
        // On builds for other than x86, signature stays 0 and the result is "00000000".
        unsigned int signature = 0;
#if defined(__x86_64__) || defined(__i386__)
        unsigned int ebx = 0, ecx = 0, edx = 0;
        __cpuid_count(1, 0, signature, ebx, ecx, edx);  // EAX of leaf 1, sub-leaf 0
#endif
        static const char digits[] = "0123456789ABCDEF";
        std::string text(8, '0');
        // Nibbles are taken from the top: i = 0 shifts by 28 for the highest digit and i = 7 by 0,
        // so 0x000906EA becomes "000906EA".
        for (int i = 0; i < 8; ++i) text[static_cast<std::size_t>(i)] = digits[(signature >> (28 - 4 * i)) & 0xF];
        processorInfoAndFeatureBits = text;
    }
    return processorInfoAndFeatureBits;
}

const std::vector<std::string>& MachineIdentity::getDiskSerialNumbers()
{
    // A drive that cannot be read leaves the vector empty, so the next call tries again.
    if (diskSerialNumbers.empty()) {
        std::string serial = readPhysicalDriveSerialNumber("0");
        if (!serial.empty()) {
            const auto notSpace = [](char c) { return !std::isspace(static_cast<unsigned char>(c)); };
            // Trailing whitespace is removed first, then leading whitespace; a serial of only
            // blanks ends up as an empty entry.
            serial.erase(std::find_if(serial.rbegin(), serial.rend(), notSpace).base(), serial.end());
            serial.erase(serial.begin(), std::find_if(serial.begin(), serial.end(), notSpace));
            diskSerialNumbers.push_back(serial);
        }
    }
    return diskSerialNumbers;
}

std::vector<NetworkInterfaceInfo> MachineIdentity::getNetworkInterfaces()
{
    const std::string primary = normalisedAddress(Poco::Environment::nodeId());
    std::vector<NetworkInterfaceInfo> interfaces;
    for (const auto& [index, networkInterface] : Poco::Net::NetworkInterface::map(false, false)) {
        // Interfaces without a MAC address, and the software loopback, are dropped before any
        // comparison.
        if (networkInterface.macAddress().empty() ||
            networkInterface.type() == Poco::Net::NetworkInterface::NI_TYPE_SOFTWARE_LOOPBACK)
            continue;
        std::ostringstream mac;
        mac << networkInterface.macAddress();
        const std::string address = normalisedAddress(mac.str());
        // Only interfaces whose normalised MAC equals the normalised node id are kept.
        if (address != primary) continue;
        interfaces.push_back(
            {networkInterface.name(), networkInterface.displayName(), networkInterface.adapterName(), address});
    }
    return interfaces;
}

std::string readPhysicalDriveSerialNumber(const std::string& driveNumber)
{
    const std::string path = "\\\\.\\PhysicalDrive" + driveNumber;
    // A desired access of 0 requests no read or write rights; the handle is used only for the
    // property query below.
    const HANDLE device =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return "";
    // Closer closes the handle on every return path from here on.
    struct Closer {
        HANDLE handle;
        ~Closer() { CloseHandle(handle); }
    } closer{device};

    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_DESCRIPTOR_HEADER header{};
    DWORD returned = 0;
    // The first query fills only the header, whose Size gives the full descriptor length that the
    // second query needs.
    if (!DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &header, sizeof header, &returned,
                         nullptr))
        return "";

    std::vector<unsigned char> buffer(header.Size, 0);
    // A buffer shorter than the fixed part up to BusType is refused, so the SerialNumberOffset
    // read below lies inside it.
    if (buffer.size() < offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) ||
        !DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &returned, nullptr))
        return "";
    const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buffer.data());
    const std::uint32_t offset = descriptor->SerialNumberOffset;
    // An offset of 0 means the drive reports no serial; an offset at or past the buffer's end is
    // refused.
    if (offset == 0 || offset >= buffer.size()) return "";
    const auto* begin = reinterpret_cast<const char*>(buffer.data()) + offset;
    // Reading stops at the first NUL or at the buffer's end, whichever comes first.
    const auto* end = std::find(begin, reinterpret_cast<const char*>(buffer.data()) + buffer.size(), '\0');
    return std::string(begin, end);
}

}  // namespace Qeth::Base
