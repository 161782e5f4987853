// One certificate of a chain with its own trust flags.
#pragma once

#include "x509/CertificateIcpBrasil.h"
#include "x509/ChainTrustStatus.h"

#include <memory>

namespace Qeth::X509 {

class CertificateChainElement {
public:
    // Holds its own reference to the element's certificate, so it may outlive the chain.
    explicit CertificateChainElement(const CERT_CHAIN_ELEMENT& element);

    const std::shared_ptr<CertificateIcpBrasil>& getCertificate() const { return certificate; }
    const ChainTrustStatus& getTrustStatus() const { return trustStatus; }

private:
    std::shared_ptr<CertificateIcpBrasil> certificate;
    ChainTrustStatus trustStatus;
};

}  // namespace Qeth::X509
