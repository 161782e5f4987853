// The Hamster DX scanner through the vendor's NBioAPI library ("hamster-dx-v1.dll").
#pragma once

#include "extension/fingerprint/ComplementFingerprintInterface.h"
#include "platform/user32/WinUser.h"

#include <cstdint>
#include <cstdio>

namespace Qeth::Extension::Hamster_DX {

// Points the process's standard output at the null device for its lifetime, so that nothing a
// vendor library prints can reach the framed answer; gives it back also when a raise unwinds.
class StdoutRedirect {
public:
    StdoutRedirect();
    ~StdoutRedirect();
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    int savedOutput = -1;
    FILE* nullStream = nullptr;
};

// The procedure of the capture's owner window: everything goes to the default procedure.
LRESULT dummyWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

class ComplementSingletonHamsterDX : public ComplementFingerprintInterface {
public:
    // The one instance of the process, built on first use; a construction that raises leaves none.
    static ComplementSingletonHamsterDX& getInstance();

    const std::string& getComplementName() override;
    std::string getAlias() override;
    std::string getScannerName() override;
    std::string getSerialNumber() override;
    void captureFingerprint(const FingerprintOptions& options) override;
    Base::ByteBuffer getFingerprint(const int& format, const FingerprintOptions& options) override;
    bool isConnected() override;
    bool isFingerOn(const FingerprintOptions& options) override;
    bool isFingerOff(const FingerprintOptions& options) override;

private:
    ComplementSingletonHamsterDX();
    ~ComplementSingletonHamsterDX() override;

public:
    // The records that pass to and from the library.
    using Status = std::uint32_t;  // 0 for success
    using LibraryHandle = std::uint32_t;
    using FirHandle = std::uint32_t;  // 0 for none
    using DeviceId = std::uint16_t;

    // The capture's window options: the owner window of the library's capture.
    struct WindowOption {
        std::uint32_t length;  // of this record
        std::uint32_t windowStyle;
        std::uint32_t reserved;
        HWND parentWindow;
        std::uint32_t unused[9];
    };
    // A FIR given by its handle (form 2).
    struct InputFir {
        std::uint8_t form;
        FirHandle* handle;
    };
    struct SampleImage {
        std::uint32_t reserved;
        std::uint8_t* rawImage;
    };
    struct FingerImage {
        std::uint32_t reserved[2];
        SampleImage* samples;
    };
    // The library's export of audit data: raw images per finger and sample.
    struct ExportedImage {
        std::uint32_t reserved;
        std::uint8_t fingerCount;
        std::uint8_t samplesPerFinger;
        std::uint16_t reserved2;
        std::uint32_t imageWidth;
        std::uint32_t imageHeight;
        FingerImage* fingers;
        std::uint32_t reserved3;
    };
    // Device information of structure type 0.
    struct DeviceInfo {
        std::uint32_t reserved;
        std::uint32_t imageWidth;
        std::uint32_t imageHeight;
        std::uint32_t reserved2[3];
    };

private:
    using Init = Status (*)(LibraryHandle* handle);
    using Terminate = Status (*)(LibraryHandle handle);
    using DeviceCall = Status (*)(LibraryHandle handle, DeviceId device);
    using GetOpenedDeviceId = DeviceId (*)(LibraryHandle handle);
    using Capture = Status (*)(LibraryHandle handle, std::uint8_t purpose, FirHandle* capturedData,
                               std::int32_t timeoutMilliseconds, FirHandle* auditData, WindowOption* option);
    using FreeFirHandle = Status (*)(LibraryHandle handle, FirHandle fir);
    using ToImage = Status (*)(LibraryHandle handle, InputFir* input, ExportedImage* image);
    using GetDeviceInfo = Status (*)(LibraryHandle handle, DeviceId device, std::uint8_t structureType,
                                     DeviceInfo* info);
    using RawToWsq = Status (*)(const std::uint8_t* raw, std::uint32_t width, std::uint32_t height,
                                std::uint8_t* output, std::uint32_t* size, float bitrate);
    using RawToBmp = Status (*)(const std::uint8_t* raw, std::uint32_t width, std::uint32_t height,
                                std::uint8_t* output, std::uint32_t* size);
    using CheckFinger = Status (*)(LibraryHandle handle, std::int32_t* present);

    // Opens the device unless it is open; whether it is open now.
    bool openDeviceIfClosed();
    // The raw image of one sample of the last capture; null when the export holds none.
    const std::uint8_t* sampleImage(std::size_t finger, std::size_t sample) const;
    // The finger polls: whether the finger was on when the poll ended.
    bool waitForFinger(std::int64_t timeoutSeconds, bool wantedOn, int openLine, int checkLine,
                       const std::string& function);

    CustomLoadLibrary library;
    Init init = nullptr;
    Terminate terminate = nullptr;
    DeviceCall openDevice = nullptr;
    DeviceCall closeDevice = nullptr;
    GetOpenedDeviceId getOpenedDeviceId = nullptr;
    Capture capture = nullptr;
    FreeFirHandle freeFirHandle = nullptr;
    ToImage toImage = nullptr;
    GetDeviceInfo getDeviceInfo = nullptr;
    RawToWsq rawToWsq = nullptr;
    RawToBmp rawToBmp = nullptr;
    CheckFinger checkFinger = nullptr;
    LibraryHandle handle = 0;
    FirHandle auditData = 0;
    FirHandle capturedData = 0;
    ExportedImage exportedImage{};
    bool deviceOpen = false;
};

}  // namespace Qeth::Extension::Hamster_DX
