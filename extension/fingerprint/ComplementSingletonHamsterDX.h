// The Hamster DX scanner through the vendor's NBioAPI library ("hamster-dx-v1.dll").
#pragma once

#include "extension/fingerprint/ComplementFingerprintInterface.h"

namespace Qeth::Extension::Hamster_DX {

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
};

}  // namespace Qeth::Extension::Hamster_DX
