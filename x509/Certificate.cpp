#include "x509/Certificate.h"

#include "x509/UtilConversor.h"
#include "x509/UtilCrypt.h"
#include "x509/X509Messages.h"

namespace Qeth::X509 {

Certificate::Certificate(PCCERT_CONTEXT context)
    // The context is owned before it is checked, so a context that fails the check is released.
    : context(context),
      notBefore(isPcCertContextValid(context)->pCertInfo->NotBefore),
      notAfter(context->pCertInfo->NotAfter)
{
}

Certificate::~Certificate() = default;

PCCERT_CONTEXT Certificate::isPcCertContextValid(PCCERT_CONTEXT context)
{
    if (context == nullptr)
        Base::raise(Messages::CERTIFICATE_NULL, -10008, "Qeth::X509::Certificate::isPcCertContextValid", 22);
    if (context->pCertInfo == nullptr)
        Base::raise(Messages::CERTIFICATE_DECODE, -10014, "Qeth::X509::Certificate::isPcCertContextValid", 24);
    return context;
}

std::string Certificate::getThumbprint() const
{
    if (thumbprint.empty()) {
        try {
            const Base::ByteBuffer digest = UtilCrypt::hashWithDefaultProvider(
                context->pbCertEncoded, static_cast<int>(context->cbCertEncoded), 0);
            thumbprint = UtilConversor::binaryToHex(digest);
        } catch (...) {
            // A thumbprint that cannot be computed stays empty and matches no certificate id.
        }
    }
    return thumbprint;
}

}  // namespace Qeth::X509
