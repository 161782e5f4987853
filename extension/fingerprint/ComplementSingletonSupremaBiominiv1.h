// The Suprema Biomini scanner through the vendor's UFS library ("suprema-biomini-v1.dll").
#pragma once

#include "extension/fingerprint/ComplementFingerprintInterface.h"

namespace Qeth::Extension::SupremeBiomini_3_6 {

class ComplementSingletonSupremaBiominiv1 : public ComplementFingerprintInterface {
public:
    // The one instance of the process, built on first use; a construction that raises leaves none.
    static ComplementSingletonSupremaBiominiv1& getInstance();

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
    ComplementSingletonSupremaBiominiv1();
    ~ComplementSingletonSupremaBiominiv1() override;

    // The scanner handle of the UFS library: a 32-bit value, 0 for none.
    using ScannerHandle = std::uint32_t;
    // The entry points; each answers a status, 0 for success.
    using Init = int (*)();
    using Uninit = int (*)();
    using GetScannerNumber = int (*)(int* count);
    using GetScannerHandle = int (*)(int index, ScannerHandle* handle);
    using GetScannerType = int (*)(ScannerHandle handle, int* type);
    using SetParameter = int (*)(ScannerHandle handle, int parameter, void* value);
    using GetScannerId = int (*)(ScannerHandle handle, char* id);
    using ScannerCall = int (*)(ScannerHandle handle);
    using GetCaptureImageBufferInfo = int (*)(ScannerHandle handle, int* width, int* height, int* resolution);
    using ToWsqImageBuffer = int (*)(ScannerHandle handle, float bitrate, unsigned char* buffer, int* size);
    using ToBmpImageBuffer = int (*)(ScannerHandle handle, unsigned char* buffer, int* size);
    using IsFingerOn = int (*)(ScannerHandle handle, int* fingerOn);

    // The handle of scanner 0, taken once and kept.
    void acquireHandle();
    // The finger polls: whether the finger was on when the poll ended.
    bool waitForFinger(std::int64_t timeoutSeconds, bool wantedOn, const std::string& function, int line);

    CustomLoadLibrary library;
    Init init = nullptr;
    Uninit uninit = nullptr;
    GetScannerNumber getScannerNumber = nullptr;
    GetScannerHandle getScannerHandle = nullptr;
    GetScannerType getScannerType = nullptr;
    SetParameter setParameter = nullptr;
    GetScannerId getScannerId = nullptr;
    ScannerCall clearCaptureImageBuffer = nullptr;
    ScannerCall captureSingleImage = nullptr;
    GetCaptureImageBufferInfo getCaptureImageBufferInfo = nullptr;
    ToWsqImageBuffer toWsqImageBuffer = nullptr;
    ToBmpImageBuffer toBmpImageBuffer = nullptr;
    IsFingerOn isFingerOnCall = nullptr;
    ScannerHandle scanner = 0;
};

}  // namespace Qeth::Extension::SupremeBiomini_3_6
