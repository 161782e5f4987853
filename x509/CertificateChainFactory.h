// Builds certificate chains with the default CryptoAPI chain engine, without revocation checks.
#pragma once

#include "x509/CertificateChain.h"
#include "x509/FileTime.h"

#include <memory>

namespace Qeth::X509 {

class Certificate;
class Store;

class CertificateChainFactory {
public:
    // At the current time.
    static std::shared_ptr<CertificateChain> constructChain(const std::shared_ptr<Certificate>& certificate);
    static std::shared_ptr<CertificateChain> constructChain(const std::shared_ptr<Certificate>& certificate,
                                                            const FileTime& time);
    // additionalStore may be null; when given, the chain keeps it alive.
    static std::shared_ptr<CertificateChain> constructChain(const std::shared_ptr<Certificate>& certificate,
                                                            const std::shared_ptr<Store>& additionalStore,
                                                            const FileTime& time);
};

}  // namespace Qeth::X509
