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
};

}  // namespace Qeth::Extension::SupremeBiomini_3_6
