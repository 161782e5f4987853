// Chains a page may send with an import, to fill a token or to set certificates of its own beside
// the user's key there.
#pragma once

#include "TestPki.h"
#include "tests/support/TokenProbe.h"

#include <algorithm>
#include <string>
#include <vector>

namespace Qeth::Test {

// `length` CA certificates, "AC 1" self-signed and each next one issued by the one before.
inline std::vector<Issued> authorityChain(std::size_t length)
{
    std::vector<Issued> chain;
    for (std::size_t i = 1; i <= length; ++i) {
        const CertSpec spec = CertSpec::authority("AC " + std::to_string(i));
        chain.push_back(chain.empty() ? TestPki::selfSigned(spec, TestPki::sharedKey(1024))
                                      : TestPki::issue(spec, chain.back(), TestPki::sharedKey(1024)));
    }
    return chain;
}

// What a page's own CA issues for the user's key: an end entity, a CA, and a CA whose key info
// says id-RSASSA-PSS over the same modulus and exponent.
struct PagesCertificatesOfTheKey {
    explicit PagesCertificatesOfTheKey(EVP_PKEY* key)
        : endEntity(TestPki::issue(CertSpec::endEntity("ANA"), pagesCa, publicKeyFromDer(publicKeyDer(key)))),
          authority(TestPki::issue(CertSpec::authority("ANA CA"), pagesCa, publicKeyFromDer(publicKeyDer(key)))),
          pssAuthority(TestPki::issue(CertSpec::authority("ANA PSS"), pagesCa, rsaPssPublicKeyOf(key)))
    {
    }

    const Issued pagesCa = TestPki::selfSigned(CertSpec::authority("FAKE BANK"), TestPki::sharedKey(1024));
    const Issued endEntity;
    const Issued authority;
    const Issued pssAuthority;
};

// The thumbprints of the certificates, sorted.
inline std::vector<std::string> sortedThumbprints(const std::vector<Issued>& certificates)
{
    std::vector<std::string> thumbprints;
    for (const Issued& certificate : certificates) thumbprints.push_back(certificate.thumbprint());
    std::sort(thumbprints.begin(), thumbprints.end());
    return thumbprints;
}

// The thumbprints of the certificates a token holds, sorted, read in a session of the test's own.
inline std::vector<std::string> certificatesOn(const TokenProbe& token)
{
    std::vector<std::string> found;
    for (const CK_OBJECT_HANDLE object : token.find(CKO_CERTIFICATE))
        found.push_back(hexUpper(sha1(token.bytes(object, CKA_VALUE))));
    std::sort(found.begin(), found.end());
    return found;
}

// What the token's chain writer logged, among the log's messages ("<place>: <text>"): the texts.
inline std::vector<std::string> chainWriterLines(const std::vector<std::string>& messages)
{
    const std::string place = "Qeth::Extension::`anonymous-namespace'::StorePkcs11::addCertificateChain:";
    std::vector<std::string> texts;
    for (const std::string& message : messages)
        if (message.rfind(place, 0) == 0) texts.push_back(message.substr(message.find(": ") + 2));
    return texts;
}

// The line that says why a chain certificate stays off the token.
inline std::string leftOffTheToken(const Issued& certificate, const std::string& commonName, const std::string& why)
{
    return "Chain certificate " + certificate.thumbprint() + " (" + commonName + ") not written to the token: " + why;
}

inline const std::string notACa = "it is not a CA certificate";
inline const std::string aKeyOfTheToken = "its public key is a key the token holds";

}  // namespace Qeth::Test
