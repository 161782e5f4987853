/*
 * Fills the verifier's list of root thumbprints, either by copying each build-time thumbprint into
 * its own byte vector or by taking the list a caller hands in.
 */
#include "extension/certificate/CertificateVerifier.h"

#include "x509/generated/TrustedRoots.h"

#include <utility>

namespace Qeth::Extension {

CertificateVerifier::CertificateVerifier()
{
    for (const auto& thumbprint : X509::Build::trustedRootThumbprints)
        trustedRoots.emplace_back(thumbprint.begin(), thumbprint.end());
}

CertificateVerifier::CertificateVerifier(std::vector<std::vector<unsigned char>> trustedRoots)
    : trustedRoots(std::move(trustedRoots))
{
}

CertificateVerifier::~CertificateVerifier() = default;

}  // namespace Qeth::Extension
