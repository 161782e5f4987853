/*
 * Presents the machine's physical disks as Windows devices. CreateFileA turns
 * "\\.\PhysicalDrive<n>" into a handle that holds a storage device descriptor, built when it is
 * opened from the n-th disk that System::physicalDisks reports. DeviceIoControl answers the
 * standard StorageDeviceProperty query on such a handle by copying that descriptor out. The
 * descriptor is a fixed header followed by the disk's texts, so a handle keeps describing the disk
 * as it was when it was opened. Handles go through registerHandle and handleObject, which is how
 * DeviceIoControl recognises a disk handle.
 */
#include "platform/kernel32/Device.h"

#include "platform/kernel32/Handle.h"
#include "platform/wbem/SystemFacts.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An open physical drive: its descriptor, built when it is opened.
class DiskHandle final : public Qeth::Platform::HandleObject {
public:
    // Builds the descriptor as one buffer: room for the header first, then each known text with
    // its NUL, and the header copied in last, once every offset and the total Size are known.
    explicit DiskHandle(const Qeth::Platform::System::Disk& disk)
    {
        STORAGE_DEVICE_DESCRIPTOR header{};
        descriptor.resize(sizeof header);
        // Returns the text's offset from the buffer's start, or 0 for an empty text, which the
        // descriptor reads as unknown; a real text never lands at 0 because the header comes
        // first. If the header takes 40 bytes and the vendor has four letters, the vendor sits at
        // 40 and the model at 45.
        const auto append = [this](const std::string& text) -> std::uint32_t {
            if (text.empty()) return 0;
            const auto offset = static_cast<std::uint32_t>(descriptor.size());
            descriptor.insert(descriptor.end(), text.begin(), text.end());
            descriptor.push_back(0);
            return offset;
        };
        header.Version = sizeof header;
        header.DeviceType = 0;  // a direct-access device
        header.RemovableMedia = disk.removable ? 1 : 0;
        header.VendorIdOffset = append(disk.vendor);
        header.ProductIdOffset = append(disk.model);
        header.ProductRevisionOffset = append(disk.revision);
        header.SerialNumberOffset = append(disk.serialNumber);
        header.BusType = BusTypeUnknown;
        // Size counts the header and every appended text, so a caller that got only the 8-byte
        // header learns how large a buffer to ask again with.
        header.Size = static_cast<std::uint32_t>(descriptor.size());
        std::memcpy(descriptor.data(), &header, sizeof header);
    }

    std::vector<unsigned char> descriptor;
};

// The drive number of "\\.\PhysicalDrive<n>" (any letter case), or -1.
long driveNumber(const std::string& name)
{
    static const std::string prefix = "\\\\.\\physicaldrive";
    // The name must be longer than the prefix, so at least one character follows it and the digits
    // are never empty.
    if (name.size() <= prefix.size()) return -1;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return -1;
    const std::string digits = name.substr(prefix.size());
    // At most six digits keep stol within long's range, so it never throws; leading zeros are
    // accepted ("007" gives 7).
    if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::stol(digits);
}

}  // namespace

// Access, sharing, security, flags and template are ignored. A name that is not a drive fails with
// ERROR_PATH_NOT_FOUND before the disposition is looked at, and a number past the disks listed now
// fails with ERROR_FILE_NOT_FOUND.
HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD creationDisposition, DWORD, HANDLE)
{
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const long number = driveNumber(fileName);
    if (number < 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (creationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // The disk list is fetched on every open, so the numbering follows whatever physicalDisks
    // reports at that moment.
    const auto disks = Qeth::Platform::System::physicalDisks();
    if (static_cast<std::size_t>(number) >= disks.size()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return Qeth::Platform::registerHandle(std::make_unique<DiskHandle>(disks[static_cast<std::size_t>(number)]));
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED)
{
    // dynamic_cast refuses handles registered for other kinds of object, not only unknown handles.
    auto* disk = dynamic_cast<DiskHandle*>(Qeth::Platform::handleObject(device));
    if (disk == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (ioControlCode != IOCTL_STORAGE_QUERY_PROPERTY) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // The input must cover at least PropertyId and QueryType; AdditionalParameters may be left
    // out, and the zeroed query fills whatever was not given.
    if (inBuffer == nullptr || inBufferSize < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    STORAGE_PROPERTY_QUERY query{};
    std::memcpy(&query, inBuffer, std::min<std::size_t>(inBufferSize, sizeof query));
    if (query.PropertyId != StorageDeviceProperty || query.QueryType != PropertyStandardQuery) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (outBuffer == nullptr || outBufferSize < sizeof(STORAGE_DESCRIPTOR_HEADER)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // A buffer smaller than the descriptor still succeeds with a cut copy: an 8-byte buffer
    // receives just Version and Size, and bytesReturned says 8.
    const std::size_t copied = std::min<std::size_t>(outBufferSize, disk->descriptor.size());
    std::memcpy(outBuffer, disk->descriptor.data(), copied);
    if (bytesReturned != nullptr) *bytesReturned = static_cast<DWORD>(copied);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
