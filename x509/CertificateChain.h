// A chain built by the CryptoAPI chain engine, with its elements and trust flags.
#pragma once

#include "x509/CertificateChainElement.h"
#include "x509/ChainTrustStatus.h"

#include <memory>
#include <vector>

namespace Qeth::X509 {

class Store;

class CertificateChain {
public:
    // Takes over the chain context. additionalStore, when given, is kept alive as long as the chain.
    // Raises "certificateChain.construct" for a null context.
    explicit CertificateChain(PCCERT_CHAIN_CONTEXT context, std::shared_ptr<Store> additionalStore = nullptr);
    CertificateChain(const CertificateChain&) = delete;
    CertificateChain& operator=(const CertificateChain&) = delete;

    static PCCERT_CHAIN_CONTEXT isPcCertChainContextValid(PCCERT_CHAIN_CONTEXT context);

    // Index 0 is the certificate the chain was built for, the last one the top of the chain.
    const std::vector<std::unique_ptr<CertificateChainElement>>& getElements() const { return elements; }
    const ChainTrustStatus& getTrustStatus() const { return trustStatus; }

private:
    struct ChainFree {
        void operator()(PCCERT_CHAIN_CONTEXT context) const { CertFreeCertificateChain(context); }
    };

    // Declared so that destruction releases the elements, then the store, then the chain context.
    std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> context;
    std::shared_ptr<Store> additionalStore;
    std::vector<std::unique_ptr<CertificateChainElement>> elements;
    ChainTrustStatus trustStatus;
};

}  // namespace Qeth::X509
