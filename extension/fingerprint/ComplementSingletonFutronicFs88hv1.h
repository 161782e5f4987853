// The Futronic FS88H scanner through the vendor's ftrScan library ("ftrscanapi.dll") and its WSQ companion.
#pragma once

#include "extension/fingerprint/ComplementFingerprintInterface.h"

namespace Qeth::Extension::FutronicFs88h_v3_3_1014 {

class ComplementSingletonFutronicFs88hv1 : public ComplementFingerprintInterface {
public:
    // The one instance of the process, built on first use; a construction that raises leaves none.
    static ComplementSingletonFutronicFs88hv1& getInstance();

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
    ComplementSingletonFutronicFs88hv1();
    ~ComplementSingletonFutronicFs88hv1() override;

    // What "ftrScanGetImageSize" fills.
    struct ImageSize {
        std::int32_t width;
        std::int32_t height;
        std::int32_t size;  // bytes
    };
    // What "ftrWSQ_FromRAWImage" reads, and where it answers the size of the WSQ image.
    struct WsqParameters {
        std::int32_t width;
        std::int32_t height;
        std::int32_t unused;  // -1
        std::int32_t rawSize;
        std::int32_t reserved;  // 0
        std::int32_t outputSize;
        float bitrate;
    };
    // The entry points; the int results are Windows booleans (non-zero for success).
    using OpenDevice = void* (*)();
    using CloseDevice = void (*)(void* device);
    using GetImageSize = int (*)(void* device, ImageSize* size);
    using SetOptions = int (*)(void* device, std::uint32_t mask, std::uint32_t flags);
    using IsFingerPresent = int (*)(void* device, void* frameParameters);
    using GetFrame = int (*)(void* device, void* buffer, void* frameParameters);
    using WsqFromRawImage = int (*)(void* device, unsigned char* raw, WsqParameters* parameters,
                                    unsigned char* output);

    // Opens a device; it replaces the held one.
    void openNewDevice();
    // Tests for a finger every 100 ms until its presence is `wanted` or stop is set; answers the
    // last presence seen.
    bool awaitPresence(void* scanner, bool wanted, const std::atomic<bool>& stop) const;
    std::size_t pixelCount() const;
    Base::ByteBuffer wsqImage(const FingerprintOptions& options);
    Base::ByteBuffer bmpImage() const;

    CustomLoadLibrary scannerLibrary;
    CustomLoadLibrary wsqLibrary;
    OpenDevice openDevice = nullptr;
    CloseDevice closeDevice = nullptr;
    GetImageSize getImageSize = nullptr;
    SetOptions setOptions = nullptr;
    IsFingerPresent isFingerPresent = nullptr;
    GetFrame getFrame = nullptr;
    WsqFromRawImage wsqFromRawImage = nullptr;
    std::shared_ptr<void> device;
    Base::ByteBuffer frame;
    ImageSize imageSize{};
};

}  // namespace Qeth::Extension::FutronicFs88h_v3_3_1014
