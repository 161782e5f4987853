#include "x509/CertificateChain.h"

#include "x509/Store.h"
#include "x509/X509Messages.h"

namespace Qeth::X509 {

CertificateChain::CertificateChain(PCCERT_CHAIN_CONTEXT context, std::shared_ptr<Store> additionalStore)
    : context(isPcCertChainContextValid(context)), additionalStore(std::move(additionalStore)),
      trustStatus(context->TrustStatus.dwErrorStatus)
{
    // The elements come from the first simple chain: it starts at the certificate the chain was
    // built for. With a single simple chain (the usual case) it is the whole chain.
    if (context->cChain == 0 || context->rgpChain == nullptr || context->rgpChain[0] == nullptr) return;
    const CERT_SIMPLE_CHAIN& simple = *context->rgpChain[0];
    elements.reserve(simple.cElement);
    for (DWORD i = 0; i < simple.cElement; ++i)
        elements.push_back(std::make_unique<CertificateChainElement>(*simple.rgpElement[i]));
}

PCCERT_CHAIN_CONTEXT CertificateChain::isPcCertChainContextValid(PCCERT_CHAIN_CONTEXT context)
{
    if (context == nullptr)
        Base::raise(Messages::CERTIFICATE_CHAIN_CONSTRUCT, -10103,
                    "Qeth::X509::CertificateChain::isPcCertChainContextValid", 24);
    return context;
}

}  // namespace Qeth::X509
