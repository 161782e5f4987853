// The smart-card CSP as the certificate managers reach it: through UtilCrypt, and through the
// private key of a store certificate bound to a card container.
#include "BufferBytes.h"
#include "CardCspFixture.h"
#include "base/QethException.h"
#include "x509/UtilCrypt.h"

namespace Qeth::Test {
namespace {

using X509::UtilCrypt;

// The card CSP is reached only through UtilCrypt here: a new container is created, a 1024-bit
// signature key is generated, and each signature is checked against the exported public key with
// OpenSSL.
TEST_F(CardCspTest, KeyPairAndSignatureThroughUtilCrypt)
{
    const std::string keyId = "2B5C8D0E-1F3A-4B6C-9D7E-8F0A1B2C3D4E";
    // CRYPT_NEWKEYSET creates the container, so the acquire fails if a container of this name
    // already exists.
    const auto provider = UtilCrypt::cryptAcquireContext(container(keyId).c_str(), csp, PROV_RSA_FULL,
                                                         static_cast<int>(CRYPT_NEWKEYSET));
    provider->setKeySpec(AT_SIGNATURE);
    UtilCrypt::genKey(provider, 1024, 0);
    const KeyPtr publicKey = publicKeyFromDer(bytesOf(UtilCrypt::getPublicKey(provider)));
    ASSERT_NE(publicKey, nullptr);
    const Bytes request = {'C', 'e', 'r', 't', 'i', 'f', 'i', 'c', 'a', 't', 'i', 'o', 'n', 'R', 'e', 'q'};
    // The UtilCrypt hash type numbers 0, 1 and 2 are paired with the OpenSSL digests SHA-1,
    // SHA-256 and SHA-512, which the verification recomputes over the same request bytes.
    for (const auto& [hashType, digest] : {std::pair{0, EVP_sha1()}, std::pair{1, EVP_sha256()}, std::pair{2, EVP_sha512()}}) {
        // Most significant byte first, as a PKCS#1 signature is written.
        const Bytes signature = bytesOf(UtilCrypt::signData(buffer(request), hashType, provider));
        EXPECT_TRUE(verifyRsaDigest(publicKey.get(), digest, digestOf(digest, request), signature)) << hashType;
    }
    // The key generation and all three signatures go through one provider, and the whole test
    // expects exactly one prompt.
    EXPECT_EQ(prompts(), 1);
}

TEST_F(CardCspTest, StoreCertificateSignsWithItsCardKey)
{
    ASSERT_NO_FATAL_FAILURE(makeKeyPair("stored"));
    KeyPtr publicKey;
    {
        // CRYPT_SILENT shows that exporting the public key needs no login. The block closes the
        // context before the certificate is bound to the container.
        Context provider(acquire("stored", CRYPT_SILENT));
        ASSERT_TRUE(provider);
        publicKey = exportedPublicKey(provider.handle, AT_KEYEXCHANGE);
    }
    const Issued ca = TestPki::selfSigned(CertSpec::authority("Card CA"));
    // The issued certificate carries the card key's public half, so the card's private key matches
    // it.
    const Issued issued = TestPki::issue(CertSpec::endEntity("ANA"), ca, publicKey);
    const Bytes der = issued.der();
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT certificate = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_ALWAYS, &certificate));
    const std::string narrowName = container("stored");
    std::wstring containerName(narrowName.begin(), narrowName.end());
    std::wstring providerName(csp, csp + std::char_traits<char>::length(csp));
    // CERT_KEY_PROV_INFO_PROP_ID binds the certificate to the card container and CSP as an
    // AT_KEYEXCHANGE key. The wide strings it points into must stay alive while the property is
    // set.
    CRYPT_KEY_PROV_INFO info{containerName.data(), providerName.data(), PROV_RSA_FULL, 0, 0, nullptr, AT_KEYEXCHANGE};
    ASSERT_TRUE(CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));

    // The key that the certificate names, checked against the certificate without a login.
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    // CRYPT_ACQUIRE_COMPARE_KEY_FLAG makes the call check the container's public key against the
    // certificate's. CRYPT_ACQUIRE_SILENT_FLAG keeps it from asking for a login.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG |
                                                                   CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG,
                                                  nullptr, &handle, &keySpec, &mustFree))
        << std::hex << GetLastError();
    EXPECT_EQ(keySpec, AT_KEYEXCHANGE);
    EXPECT_TRUE(mustFree);
    // A keySpec of AT_KEYEXCHANGE means the handle is a CryptoAPI provider, so it is released with
    // CryptReleaseContext. The test then expects mustFree to be true.
    CryptReleaseContext(handle, 0);

    const Bytes digest = digestOf(EVP_sha256(), Bytes{'h', 'a', 's', 'h'});
    {
        // As the manager signs: no PIN given, the card CSP asks.
        const auto provider = UtilCrypt::getKeyProvider(certificate, "");
        EXPECT_TRUE(verifyRsaDigest(publicKey.get(), EVP_sha256(), digest,
                                    bytesOf(UtilCrypt::signHash(buffer(digest), 1, provider))));
        EXPECT_EQ(prompts(), 1);
    }
    {
        const auto provider = UtilCrypt::getKeyProvider(certificate, SoftHsmToken::userPin);
        EXPECT_TRUE(verifyRsaDigest(publicKey.get(), EVP_sha256(), digest,
                                    bytesOf(UtilCrypt::signHash(buffer(digest), 1, provider))));
        // The count stays at one because the PIN passed in the call replaces the prompt.
        EXPECT_EQ(prompts(), 1);
    }
    try {
        // A wrong PIN makes getKeyProvider throw, so the line after the call is reached only if
        // the PIN was accepted.
        UtilCrypt::getKeyProvider(certificate, "9999");
        ADD_FAILURE() << "a wrong PIN was accepted";
    } catch (const Base::QethException& e) {
        EXPECT_EQ(e.getKey(), "smartcard.pin.invalid");
        EXPECT_EQ(e.getCode(), -30051);
    }
    CertFreeCertificateContext(certificate);
    CertCloseStore(store, 0);
}

}  // namespace
}  // namespace Qeth::Test
