/*
 * Tests CertificateVerifier_Window against a small PKI made in memory: a root and an intermediate
 * authority built with the certificate builder and added to system stores of the current user.
 * SetUp points QETH_PLATFORM_ROOT at a fresh temporary directory for each test, and TearDown
 * unsets it. Each test installs some of the hierarchy and issues a holder certificate. It then
 * verifies that certificate against a list of SHA-1 root thumbprints given by the host. Finally it
 * compares trusted, rootTrusted and validity. In the expected results, trusted follows the host
 * list and rootTrusted follows the stores.
 */
#include "extension/CertificateVerifier_Window.h"
#include "base/QethException.h"
#include "tests/certificates/CertificateBuilder.h"
#include "tests/support/TempDirectory.h"
#include "x509/CertificateFactory.h"
#include "x509/StoreFactory.h"
#include "x509/generated/TrustedRoots.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <openssl/evp.h>

using namespace Qeth::Extension;
using Qeth::Test::Bytes;
using Qeth::Test::CertificateSpec;
using Qeth::Test::makeCertificate;
using Qeth::Test::X509Ptr;

namespace {

// The SHA-1 digest of the certificate's DER, which has 20 bytes. This is the form in which the
// verifier takes its trusted roots.
Bytes thumbprintOf(const X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    X509_digest(certificate, EVP_sha1(), digest, &size);
    return Bytes(digest, digest + size);
}

// keyId serves as the one-byte serial and, repeated 20 times, as the subject key identifier.
// issuerKeyId fills the authority key identifier in the same way, so the intermediate built with
// (0x02, 0x01) points at the root built with 0x01. Validity runs ten years either side of now.
CertificateSpec authority(const char* name, unsigned char keyId, std::optional<unsigned char> issuerKeyId)
{
    CertificateSpec spec;
    spec.subject = {{"C", "BR"}, {"O", "ICP-Brasil"}, {"CN", name}};
    spec.ca = true;
    spec.notBeforeDays = -3650;
    spec.notAfterDays = 3650;
    spec.serial = {keyId};
    spec.subjectKeyIdentifier = Bytes(20, keyId);
    if (issuerKeyId) spec.authorityKeyIdentifier = Bytes(20, *issuerKeyId);
    return spec;
}

// The authority key identifier of twenty 0x02 bytes matches the intermediate's subject key
// identifier. The policy OID is the only one set.
CertificateSpec holder(long notBeforeDays = -1, long notAfterDays = 365)
{
    CertificateSpec spec;
    spec.subject = {{"C", "BR"}, {"O", "ICP-Brasil"}, {"CN", "FULANO DE TAL:12345678909"}};
    spec.notBeforeDays = notBeforeDays;
    spec.notAfterDays = notAfterDays;
    spec.serial = {0x10, 0x01};
    spec.authorityKeyIdentifier = Bytes(20, 0x02);
    spec.policies = {"2.16.76.1.2.3.1"};
    return spec;
}

// A private platform root with a test hierarchy: a root certificate authority and an
// intermediate one, each signing with its own key.
class CertificateVerifierTest : public testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("QETH_PLATFORM_ROOT", platformRoot.path().c_str(), 1);
        // The sizes must differ: rsaKey returns one shared key per size, so equal sizes would give
        // both authorities the same key.
        rootKey = Qeth::Test::rsaKey(2048);
        intermediateKey = Qeth::Test::rsaKey(3072);
        root = makeCertificate(authority("AC Raiz de Teste", 0x01, std::nullopt), rootKey);
        intermediate = makeCertificate(authority("AC Intermediaria de Teste", 0x02, 0x01), intermediateKey, root.get(), rootKey);
    }
    void TearDown() override { ::unsetenv("QETH_PLATFORM_ROOT"); }

    // Adds a certificate to a system store of the current user.
    static void addTo(Qeth::X509::StoreName store, const X509* certificate)
    {
        const Bytes der = Qeth::Test::derOf(certificate);
        Qeth::X509::StoreFactory::from(store, Qeth::X509::StoreLocation::CURRENT_USER)
            ->add(Qeth::X509::CertificateFactory::createCertificateIcpBrasilFromData(Qeth::Base::ByteBuffer(der)), 0);
    }

    void installHierarchy()
    {
        addTo(Qeth::X509::StoreName::ROOT, root.get());
        addTo(Qeth::X509::StoreName::CA, intermediate.get());
    }

    // A holder certificate issued by the intermediate authority.
    X509Ptr issued(const CertificateSpec& spec, EVP_PKEY* signer = nullptr)
    {
        // Holders use the shared 1024-bit key, which is distinct from both authority keys. signer
        // lets a test keep the intermediate as the named issuer while signing with another key.
        return makeCertificate(spec, Qeth::Test::rsaKey(1024), intermediate.get(), signer ? signer : intermediateKey);
    }

    VerificationResult verify(const X509* certificate, std::vector<Bytes> trustedRoots)
    {
        // A new verifier for each call, holding only the given thumbprints.
        CertificateVerifier_Window verifier(std::move(trustedRoots));
        return verifier.verify(Certificado(certificate));
    }

    Qeth::Test::TempDirectory platformRoot;
    EVP_PKEY* rootKey = nullptr;
    EVP_PKEY* intermediateKey = nullptr;
    X509Ptr root;
    X509Ptr intermediate;
};

void expectResult(const VerificationResult& result, bool trusted, bool rootTrusted, const std::string& validity)
{
    EXPECT_EQ(result.trusted, trusted);
    EXPECT_EQ(result.rootTrusted, rootTrusted);
    EXPECT_EQ(result.validity, validity);
}

TEST(CertificateVerifier, TrustsTheRootsOfTheBuild)
{
    const CertificateVerifier_Window verifier;
    // The default constructor takes its list from the generated build table, in the same order.
    ASSERT_EQ(verifier.getTrustedRoots().size(), 5u);
    for (std::size_t index = 0; index < 5; ++index) {
        const auto& expected = Qeth::X509::Build::trustedRootThumbprints[index];
        EXPECT_EQ(verifier.getTrustedRoots()[index], Bytes(expected.begin(), expected.end()));
    }
}

TEST_F(CertificateVerifierTest, ChainToAnOwnTrustedRoot)
{
    installHierarchy();
    const auto certificate = issued(holder());
    // Twenty 0xAB bytes match no certificate here, so only the root's thumbprint makes the chain
    // trusted.
    expectResult(verify(certificate.get(), {Bytes(20, 0xAB), thumbprintOf(root.get())}), true, true, "VALID");
    // The same chain when the host does not list its root: the platform still trusts it.
    expectResult(verify(certificate.get(), {Bytes(20, 0xAB)}), false, true, "VALID");
}

TEST_F(CertificateVerifierTest, OwnTrustedRootThatThePlatformDoesNotTrust)
{
    // Both authorities go into the CA store, so the chain still builds, but no root store holds
    // the root.
    addTo(Qeth::X509::StoreName::CA, root.get());
    addTo(Qeth::X509::StoreName::CA, intermediate.get());
    const auto certificate = issued(holder());
    expectResult(verify(certificate.get(), {thumbprintOf(root.get())}), true, false, "VALID");
}

TEST_F(CertificateVerifierTest, SelfSignedCertificateNobodyTrusts)
{
    CertificateSpec spec = holder();
    spec.authorityKeyIdentifier.reset();
    // Without an issuer the certificate is signed with its own key. Nothing is installed, and the
    // listed root is not in its chain, so both flags are false while the dates still count as
    // valid.
    const auto certificate = makeCertificate(spec, Qeth::Test::rsaKey(1024));
    expectResult(verify(certificate.get(), {thumbprintOf(root.get())}), false, false, "VALID");
}

TEST_F(CertificateVerifierTest, ExpiredAndNotYetValidCertificates)
{
    installHierarchy();
    const std::vector<Bytes> roots {thumbprintOf(root.get())};
    // holder(-30, -1) ran from 30 days ago until yesterday. holder(2, 30) starts in two days.
    expectResult(verify(issued(holder(-30, -1)).get(), roots), true, true, "INVALID_EXPIRED");
    expectResult(verify(issued(holder(2, 30)).get(), roots), true, true, "INVALID_NOT_VALID_YET");
}

TEST_F(CertificateVerifierTest, ExpiredIntermediateDecides)
{
    CertificateSpec spec = authority("AC Intermediaria de Teste", 0x02, 0x01);
    spec.notBeforeDays = -3650;
    spec.notAfterDays = -1;
    // The fixture's intermediate is replaced before installHierarchy, so the store receives one
    // that expired yesterday. The holder itself is current, so the expired verdict can only come
    // from the intermediate.
    intermediate = makeCertificate(spec, intermediateKey, root.get(), rootKey);
    installHierarchy();
    expectResult(verify(issued(holder()).get(), {thumbprintOf(root.get())}), true, true, "INVALID_EXPIRED");
}

TEST_F(CertificateVerifierTest, IncompleteChain)
{
    addTo(Qeth::X509::StoreName::ROOT, root.get());  // the intermediate is nowhere to be found
    // Listing the intermediate's thumbprint does not help, because the certificate itself is in no
    // store and the chain cannot be built.
    const auto result = verify(issued(holder()).get(), {thumbprintOf(root.get()), thumbprintOf(intermediate.get())});
    EXPECT_FALSE(result.trusted);
    EXPECT_EQ(result.validity, "INVALID_INCOMPLETE_CHAIN");
}

TEST_F(CertificateVerifierTest, SignatureThatDoesNotVerify)
{
    installHierarchy();
    const std::vector<Bytes> roots {thumbprintOf(root.get())};
    // Named as issued by the intermediate, signed with another key.
    const auto forged = issued(holder(), Qeth::Test::rsaKey(2048));
    expectResult(verify(forged.get(), roots), true, true, "INVALID");
    // The time verdict wins over the signature verdict.
    const auto forgedAndExpired = issued(holder(-30, -1), Qeth::Test::rsaKey(2048));
    // The certificate both fails its signature and ended yesterday, and the result reports the
    // expiry.
    expectResult(verify(forgedAndExpired.get(), roots), true, true, "INVALID_EXPIRED");
}

TEST_F(CertificateVerifierTest, RecordWithoutCertificateRaisesTheFactoryError)
{
    // The record wraps the root. Moving it into taken leaves record empty for the call below.
    Certificado record(root.get());
    const Certificado taken(std::move(record));
    CertificateVerifier_Window verifier;
    try {
        verifier.verify(record);  // NOLINT: a record moved from holds no certificate
        FAIL() << "no exception";
    } catch (const Qeth::Base::QethException& error) {
        // The test expects the certificate factory's error to come through unchanged: its key, its
        // code and its message text.
        EXPECT_EQ(error.getKey(), "file.dataNull");
        EXPECT_EQ(error.getCode(), -10304);
        EXPECT_STREQ(error.what(), "Arquivo vazio.");
    }
}

}  // namespace
