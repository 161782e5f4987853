// The trust verdict flags the host reads from a CryptoAPI CERT_TRUST_STATUS error word.
#pragma once

#include "platform/crypt32/WinCrypt.h"

namespace Qeth::X509 {

// Keeps four verdicts decoded from a CERT_TRUST_STATUS error word; all other bits of the word are
// dropped.
class ChainTrustStatus {
public:
    // All four verdicts are false, the same as for an error word of 0.
    ChainTrustStatus() = default;
    explicit ChainTrustStatus(DWORD errorStatus)
        : partialChain(has(errorStatus, CERT_TRUST_IS_PARTIAL_CHAIN)),
          untrustedRoot(has(errorStatus, CERT_TRUST_IS_UNTRUSTED_ROOT)),
          notTimeValid(has(errorStatus, CERT_TRUST_IS_NOT_TIME_VALID)),
          notSignatureValid(has(errorStatus, CERT_TRUST_IS_NOT_SIGNATURE_VALID))
    {
    }

    bool isPartialChain() const { return partialChain; }
    bool isUntrustedRoot() const { return untrustedRoot; }
    bool isNotTimeValid() const { return notTimeValid; }
    bool isNotSignatureValid() const { return notSignatureValid; }

private:
    // Returns true only when every bit of `mask` is set; each mask used here is a single
    // CERT_TRUST flag, so this is a plain bit test.
    static bool has(DWORD status, DWORD mask) { return (status & mask) == mask; }

    bool partialChain = false;
    bool untrustedRoot = false;
    bool notTimeValid = false;
    bool notSignatureValid = false;
};

}  // namespace Qeth::X509
