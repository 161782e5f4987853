// A certificate over a CryptoAPI certificate context.
#pragma once

#include "platform/crypt32/WinCrypt.h"
#include "x509/FileTime.h"

#include <memory>
#include <string>

namespace Qeth::X509 {

class Certificate {
public:
    // Takes over one reference of the context (hand it a duplicate). Raises "certificate.null" for
    // a null context and "certificate.decode" for a context without CERT_INFO.
    explicit Certificate(PCCERT_CONTEXT context);
    virtual ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    static PCCERT_CONTEXT isPcCertContextValid(PCCERT_CONTEXT context);

    // The held context; its encoded bytes are the certificate's DER.
    PCCERT_CONTEXT getCertContext() const { return context.get(); }
    const FileTime& getNotBefore() const { return notBefore; }
    const FileTime& getNotAfter() const { return notAfter; }
    // Upper-case hexadecimal SHA-1 of the DER, computed once; "" when it cannot be computed.
    std::string getThumbprint() const;

private:
    struct ContextFree {
        void operator()(PCCERT_CONTEXT context) const { CertFreeCertificateContext(context); }
    };

    std::unique_ptr<const CERT_CONTEXT, ContextFree> context;
    FileTime notBefore;
    FileTime notAfter;
    mutable std::string thumbprint;
};

}  // namespace Qeth::X509
