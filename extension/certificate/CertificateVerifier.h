// The verdict on a certificate's chain that the certificate list reports.
#pragma once

#include "extension/certificate/Certificado.h"

#include <string>
#include <vector>

namespace Qeth::Extension {

struct VerificationResult {
    // The chain is complete and its top certificate is one of the roots the host trusts itself.
    bool trusted = false;
    // The platform trusts the chain's root.
    bool rootTrusted = false;
    // "VALID", "INVALID", "INVALID_EXPIRED", "INVALID_NOT_VALID_YET", "INVALID_INCOMPLETE_CHAIN" or "".
    std::string validity;
};

class CertificateVerifier {
public:
    // Trusts the roots of the build (QETH_TRUSTED_ROOTS).
    CertificateVerifier();
    virtual ~CertificateVerifier();

    virtual VerificationResult verify(const Certificado& certificado) = 0;

    // SHA-1 thumbprints of the DER of the roots the host trusts on its own account.
    const std::vector<std::vector<unsigned char>>& getTrustedRoots() const { return trustedRoots; }

protected:
    // Trusts the given roots instead of the build's (tests use roots of their own making).
    explicit CertificateVerifier(std::vector<std::vector<unsigned char>> trustedRoots);

    std::vector<std::vector<unsigned char>> trustedRoots;
};

}  // namespace Qeth::Extension
