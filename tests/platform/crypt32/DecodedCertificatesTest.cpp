// Certificates decoded once per process without their public keys, and their keys decoded on
// demand.
#include "platform/crypt32/DecodedCertificates.h"
#include "tests/support/TestPki.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace Qeth::Test {
namespace {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Decoded = std::unique_ptr<X509, X509Free>;

Decoded decoded(const Bytes& der)
{
    std::size_t used = 0;
    return Decoded(Platform::decodeCertificate(der.data(), der.size(), used));
}

// The key OpenSSL decoded with the certificate, without leaving an error behind for a key it did not.
EVP_PKEY* keyDecodedWith(X509* certificate)
{
    ERR_set_mark();
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    ERR_pop_to_mark();
    return key;
}

TEST(DecodedCertificates, KeyIsDecodedOnlyWhenAskedAndThenOnce)
{
    for (const KeyPtr& key : {TestPki::newRsaKey(2048), TestPki::newEcKey()}) {
        const Issued issued = TestPki::selfSigned(CertSpec::endEntity("CHAVE SOB DEMANDA"), key);
        const Decoded certificate = decoded(issued.der());
        ASSERT_NE(certificate, nullptr);
        EXPECT_EQ(keyDecodedWith(certificate.get()), nullptr);
        // The rest of the certificate is there, and its encoding is the given one.
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate.get(), &der);
        EXPECT_EQ(Bytes(der, der + length), issued.der());
        OPENSSL_free(der);

        EVP_PKEY* publicKey = Platform::publicKeyOf(certificate.get());
        ASSERT_NE(publicKey, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(publicKey, key.get()), 1);
        EXPECT_EQ(Platform::publicKeyOf(certificate.get()), publicKey);
        // The same bytes give the same certificate, with the key decoded by then.
        EXPECT_EQ(Platform::publicKeyOf(decoded(issued.der()).get()), publicKey);
        // A key checks signatures made with it.
        EXPECT_EQ(X509_verify(certificate.get(), publicKey), 1);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(DecodedCertificates, CertificateDecodedElsewhereGivesItsOwnKey)
{
    const Issued issued = TestPki::selfSigned(CertSpec::endEntity("DECODIFICADO FORA"), TestPki::newRsaKey(1024));
    EXPECT_EQ(Platform::publicKeyOf(issued.certificate.get()), X509_get0_pubkey(issued.certificate.get()));
    EXPECT_EQ(Platform::publicKeyOf(nullptr), nullptr);
}

TEST(DecodedCertificates, KeyThatCannotBeDecodedIsNull)
{
    // An RSA certificate whose key bits hold no RSAPublicKey.
    Bytes der = TestPki::selfSigned(CertSpec::bare("CHAVE QUEBRADA"), TestPki::newRsaKey(1024)).der();
    const Bytes modulusStart{0x02, 0x81, 0x81, 0x00};
    const auto at = std::search(der.begin(), der.end(), modulusStart.begin(), modulusStart.end());
    ASSERT_NE(at, der.end());
    *at = 0x04;  // the modulus's INTEGER tag becomes an OCTET STRING's
    const Decoded certificate = decoded(der);
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(Platform::publicKeyOf(certificate.get()), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace Qeth::Test
