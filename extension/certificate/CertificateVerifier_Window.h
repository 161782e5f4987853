// Judges a certificate with the platform's chain engine.
#pragma once

#include "extension/certificate/CertificateVerifier.h"

namespace Qeth::Extension {

class CertificateVerifier_Window : public CertificateVerifier {
public:
    CertificateVerifier_Window() = default;
    explicit CertificateVerifier_Window(std::vector<std::vector<unsigned char>> trustedRoots)
        : CertificateVerifier(std::move(trustedRoots))
    {
    }

    // Builds the certificate's chain at the current time, without revocation checks. Raises what
    // the certificate factory and the chain builder raise.
    VerificationResult verify(const Certificado& certificado) override;
};

}  // namespace Qeth::Extension
