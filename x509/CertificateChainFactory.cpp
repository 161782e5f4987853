/*
 * The three overloads all reach one that asks the default CryptoAPI chain engine to build a chain
 * for a certificate at a given time. That overload can also search an extra store, and it wraps
 * the resulting chain context in a CertificateChain.
 */
#include "x509/CertificateChainFactory.h"

#include "x509/Certificate.h"
#include "x509/Store.h"
#include "x509/X509Messages.h"

namespace Qeth::X509 {

std::shared_ptr<CertificateChain> CertificateChainFactory::constructChain(
    const std::shared_ptr<Certificate>& certificate)
{
    // A default FileTime is the current UTC time, so the chain is evaluated as of now.
    return constructChain(certificate, nullptr, FileTime());
}

std::shared_ptr<CertificateChain> CertificateChainFactory::constructChain(
    const std::shared_ptr<Certificate>& certificate, const FileTime& time)
{
    return constructChain(certificate, nullptr, time);
}

std::shared_ptr<CertificateChain> CertificateChainFactory::constructChain(
    const std::shared_ptr<Certificate>& certificate, const std::shared_ptr<Store>& additionalStore,
    const FileTime& time)
{
    if (!certificate)
        Base::raise(Messages::CERTIFICATE_NULL, -10008, "Qeth::X509::CertificateChainFactory::constructChain", 26);

    // No usage is requested (no usage identifiers), so any certificate may head the chain.
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    FILETIME when = time.getFileTime();
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // A null engine handle selects the default chain engine, and flags 0 request no revocation
    // checking; the optional store is searched for issuers in addition to the system stores.
    if (!CertGetCertificateChain(nullptr, certificate->getCertContext(), &when,
                                 additionalStore ? additionalStore->getHandle() : nullptr, &parameters, 0, nullptr,
                                 &chain))
        Base::raise(Messages::CERTIFICATE_CHAIN_CONSTRUCT, -10103,
                    "Qeth::X509::CertificateChainFactory::constructChain", 36);
    // CertificateChain takes over the chain context and frees it, and keeps additionalStore alive
    // as long as the chain exists.
    return std::make_shared<CertificateChain>(chain, additionalStore);
}

}  // namespace Qeth::X509
