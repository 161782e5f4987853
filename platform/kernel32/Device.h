// Disk device queries: CreateFileA of "\\.\PhysicalDrive<n>" (the n-th physical disk in the
// layer's numbering, platform/wbem/SystemFacts.h) and the storage-property query of its descriptor.
// Other paths are not opened here (ERROR_PATH_NOT_FOUND).
#pragma once

#include "platform/kernel32/Windows.h"

#include <cstdint>

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;

// Laid out as on Windows: 32-bit fields, so that the query is 12 bytes and the header 8.
enum STORAGE_PROPERTY_ID : std::int32_t { StorageDeviceProperty = 0, StorageAdapterProperty = 1 };
enum STORAGE_QUERY_TYPE : std::int32_t { PropertyStandardQuery = 0, PropertyExistsQuery = 1 };
enum STORAGE_BUS_TYPE : std::int32_t { BusTypeUnknown = 0 };
using BOOLEAN = BYTE;

struct STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    BYTE AdditionalParameters[1];
};

struct STORAGE_DESCRIPTOR_HEADER {
    std::uint32_t Version;
    std::uint32_t Size;
};

// Offsets count from the start of the descriptor; 0 means the text is not known.
struct STORAGE_DEVICE_DESCRIPTOR {
    std::uint32_t Version;
    std::uint32_t Size;
    BYTE DeviceType;
    BYTE DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    std::uint32_t VendorIdOffset;
    std::uint32_t ProductIdOffset;
    std::uint32_t ProductRevisionOffset;
    std::uint32_t SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    std::uint32_t RawPropertiesLength;
    BYTE RawDeviceProperties[1];
};

// IOCTL_STORAGE_QUERY_PROPERTY with a standard query of StorageDeviceProperty: the device
// descriptor, cut to the output size (at least the 8-byte header, whose Size tells the whole).
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);
