/*
 * Builds a certificate's chain with the platform engine and condenses the outcome into a
 * VerificationResult. verify re-creates the certificate from its DER, builds the chain at one
 * instant, hashes the top certificate's encoding to match it against the verifier's own
 * thumbprints, and reads the chain's status flags for platform trust and for the validity word
 * that validityOf derives element by element.
 */
#include "extension/certificate/CertificateVerifier_Window.h"

#include "base/ByteBuffer.h"
#include "x509/CertificateChainFactory.h"
#include "x509/CertificateFactory.h"
#include "x509/FileTime.h"
#include "x509/UtilCrypt.h"

#include <algorithm>

namespace Qeth::Extension {

namespace {

constexpr int sha1 = 0;

// The validity word of a complete chain: the first element (from the certificate itself towards
// the top) whose time or signature is flagged decides.
std::string validityOf(const X509::CertificateChain& chain, const X509::FileTime& now)
{
    // Each element's time flag is tested before its signature flag, so an element flagged for both
    // reports a time word.
    for (const auto& element : chain.getElements()) {
        const X509::ChainTrustStatus& status = element->getTrustStatus();
        if (status.isNotTimeValid()) {
            const auto& certificate = element->getCertificate();
            if (now.compare(certificate->getNotBefore()) == -1) return "INVALID_NOT_VALID_YET";
            if (now.compare(certificate->getNotAfter()) == 1) return "INVALID_EXPIRED";
            // The element is flagged as out of time, yet now lies within its bounds: the word is
            // empty, not VALID.
            return "";
        }
        if (status.isNotSignatureValid()) return "INVALID";
    }
    return "VALID";
}

}  // namespace

VerificationResult CertificateVerifier_Window::verify(const Certificado& certificado)
{
    VerificationResult result;
    // One instant for the chain and for the date comparisons.
    const X509::FileTime now;
    const auto certificate =
        X509::CertificateFactory::createCertificateIcpBrasilFromData(Base::ByteBuffer(certificado.obtemDer()));
    const auto chain = X509::CertificateChainFactory::constructChain(certificate, now);
    const X509::ChainTrustStatus& status = chain->getTrustStatus();
    const auto& elements = chain->getElements();

    // A partial or empty chain has no top that could be a root, so trusted stays false.
    if (!status.isPartialChain() && !elements.empty()) {
        PCCERT_CONTEXT top = elements.back()->getCertificate()->getCertContext();
        const Base::ByteBuffer digest =
            X509::UtilCrypt::hashWithDefaultProvider(top->pbCertEncoded, static_cast<int>(top->cbCertEncoded), sha1);
        const std::vector<unsigned char> thumbprint(digest.data(), digest.data() + digest.size());
        // Vector equality needs equal length and equal bytes.
        result.trusted = std::find(trustedRoots.begin(), trustedRoots.end(), thumbprint) != trustedRoots.end();
    }
    // Taken from the chain flags whether or not the chain is complete.
    result.rootTrusted = !status.isUntrustedRoot();
    result.validity = status.isPartialChain() ? "INVALID_INCOMPLETE_CHAIN" : validityOf(*chain, now);
    return result;
}

}  // namespace Qeth::Extension
