/*
 * Wraps one chain element by duplicating its certificate context, so this wrapper releases its own
 * reference independently of the chain.
 */
#include "x509/CertificateChainElement.h"

namespace Qeth::X509 {

CertificateChainElement::CertificateChainElement(const CERT_CHAIN_ELEMENT& element)
    : certificate(std::make_shared<CertificateIcpBrasil>(CertDuplicateCertificateContext(element.pCertContext))),
      trustStatus(element.TrustStatus.dwErrorStatus)
{
}

}  // namespace Qeth::X509
