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
};

}  // namespace Qeth::Extension::FutronicFs88h_v3_3_1014
