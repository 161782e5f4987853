/*
 * Checks CertificateVerifier_Window against a two-level test hierarchy placed in the current
 * user's platform stores. It reports three things: whether the host's list trusts the chain
 * (trusted), whether the platform does (rootTrusted), and a validity string. Each test gets its
 * own new temporary directory named by QETH_PLATFORM_ROOT, plus a newly issued root and
 * intermediate made with keys shared by the whole suite. The tests choose which store receives
 * which certificate before calling verify. The cases fix the order of verdicts: an incomplete
 * chain outranks any time verdict, and a time verdict outranks a bad signature.
 */
#include "extension/certificate/CertificateVerifier_Window.h"
#include "base/QethException.h"
#include "tests/support/TestPki.h"
#include "tests/support/ScopedUsersCommand.h"
#include "tests/support/TempDirectory.h"
#include "x509/CertificateFactory.h"
#include "x509/StoreFactory.h"
#include "x509/generated/TrustedRoots.h"

#include <gtest/gtest.h>

#include <cstdlib>


using namespace Qeth::Extension;
using Qeth::Test::Bytes;
using Qeth::Test::CertSpec;
using Qeth::Test::daysFromNow;
using Qeth::Test::Issued;
using Qeth::Test::TestPki;

namespace {

// The host's trusted-root list is matched against this SHA-1 of the DER encoding, a 20-byte value
// like the filler Bytes(20, 0xAB) entries used below.
Bytes thumbprintOf(const Issued& certificate) { return Qeth::Test::sha1(certificate.der()); }

// The defaults give a certificate valid from yesterday for a year; (-30, -1) gives one that
// expired yesterday and (2, 30) one that only starts in two days.
CertSpec holder(long notBeforeDays = -1, long notAfterDays = 365)
{
    CertSpec spec = CertSpec::endEntity("/C=BR/O=ICP-Brasil/CN=FULANO DE TAL:12345678909");
    spec.notBefore = daysFromNow(notBeforeDays);
    spec.notAfter = daysFromNow(notAfterDays);
    spec.policies = {"2.16.76.1.2.3.1"};
    return spec;
}

// A private platform root with a test hierarchy: a root certificate authority and an
// intermediate one, each with its own key.
class CertificateVerifierTest : public testing::Test {
protected:
    // The keys are created once for the suite, so each test's freshly issued root and intermediate
    // reuse the same two keys.
    static void SetUpTestSuite()
    {
        rootKey = TestPki::newRsaKey();
        intermediateKey = TestPki::newRsaKey();
    }

    // QETH_PLATFORM_ROOT points at this test's own temporary directory until TearDown unsets it;
    // the root is self-signed and the intermediate is issued from intermediateSpec under it.
    void SetUp() override
    {
        ::setenv("QETH_PLATFORM_ROOT", platformRoot.path().c_str(), 1);
        root = TestPki::selfSigned(CertSpec::authority("/C=BR/O=ICP-Brasil/CN=AC Raiz de Teste"), rootKey);
        intermediate = TestPki::issue(intermediateSpec, root, intermediateKey);
    }
    void TearDown() override { ::unsetenv("QETH_PLATFORM_ROOT"); }

    // Adds a certificate to a system store of the current user.
    static void addTo(Qeth::X509::StoreName store, const Issued& certificate)
    {
        const Qeth::Test::ScopedUsersCommand arranging;
        Qeth::X509::StoreFactory::from(store, Qeth::X509::StoreLocation::CURRENT_USER)
            ->add(Qeth::X509::CertificateFactory::createCertificateIcpBrasilFromData(
                      Qeth::Base::ByteBuffer(certificate.der())),
                  0);
    }

    // Root in ROOT and intermediate in CA is the layout under which the chain builds and the
    // platform also trusts the root.
    void installHierarchy()
    {
        addTo(Qeth::X509::StoreName::ROOT, root);
        addTo(Qeth::X509::StoreName::CA, intermediate);
    }

    // A new verifier is built for each call from the host's thumbprint list, and the raw
    // certificate of the Issued value is wrapped in a Certificado record.
    VerificationResult verify(const Issued& certificate, std::vector<Bytes> trustedRoots)
    {
        CertificateVerifier_Window verifier(std::move(trustedRoots));
        return verifier.verify(Certificado(certificate.certificate.get()));
    }

    static inline Qeth::Test::KeyPtr rootKey;
    static inline Qeth::Test::KeyPtr intermediateKey;
    // Kept as a member so a test can change its dates and reissue the intermediate before
    // installHierarchy, as ExpiredIntermediateDecides does.
    CertSpec intermediateSpec = CertSpec::authority("/C=BR/O=ICP-Brasil/CN=AC Intermediaria de Teste");
    Qeth::Test::TempDirectory platformRoot;
    Issued root;
    Issued intermediate;
};

void expectResult(const VerificationResult& result, bool trusted, bool rootTrusted, const std::string& validity)
{
    EXPECT_EQ(result.trusted, trusted);
    EXPECT_EQ(result.rootTrusted, rootTrusted);
    EXPECT_EQ(result.validity, validity);
}

// A default-constructed verifier holds exactly the first five thumbprints generated into the
// build, in the same order.
TEST(CertificateVerifier, TrustsTheRootsOfTheBuild)
{
    const CertificateVerifier_Window verifier;
    ASSERT_EQ(verifier.getTrustedRoots().size(), 5u);
    for (std::size_t index = 0; index < 5; ++index) {
        const auto& expected = Qeth::X509::Build::trustedRootThumbprints[index];
        EXPECT_EQ(verifier.getTrustedRoots()[index], Bytes(expected.begin(), expected.end()));
    }
}

TEST_F(CertificateVerifierTest, ChainToAnOwnTrustedRoot)
{
    installHierarchy();
    const Issued certificate = TestPki::issue(holder(), intermediate);
    // The filler entry matches nothing, so one matching thumbprint anywhere in the list is enough
    // for trusted.
    expectResult(verify(certificate, {Bytes(20, 0xAB), thumbprintOf(root)}), true, true, "VALID");
    // The same chain when the host does not list its root: the platform still trusts it.
    expectResult(verify(certificate, {Bytes(20, 0xAB)}), false, true, "VALID");
}

// With the root only in the CA store the chain still builds and the host list trusts it, but
// rootTrusted is false.
TEST_F(CertificateVerifierTest, OwnTrustedRootThatThePlatformDoesNotTrust)
{
    addTo(Qeth::X509::StoreName::CA, root);
    addTo(Qeth::X509::StoreName::CA, intermediate);
    expectResult(verify(TestPki::issue(holder(), intermediate), {thumbprintOf(root)}), true, false, "VALID");
}

TEST_F(CertificateVerifierTest, SelfSignedCertificateNobodyTrusts)
{
    // Nothing is installed and the list names another root, so both flags are false while
    // validity, which looks at dates, stays VALID.
    expectResult(verify(TestPki::selfSigned(holder()), {thumbprintOf(root)}), false, false, "VALID");
}

TEST_F(CertificateVerifierTest, ExpiredAndNotYetValidCertificates)
{
    installHierarchy();
    const std::vector<Bytes> roots {thumbprintOf(root)};
    // Both trust flags stay true; only the validity string reflects the dates.
    expectResult(verify(TestPki::issue(holder(-30, -1), intermediate), roots), true, true, "INVALID_EXPIRED");
    expectResult(verify(TestPki::issue(holder(2, 30), intermediate), roots), true, true, "INVALID_NOT_VALID_YET");
}

TEST_F(CertificateVerifierTest, ExpiredIntermediateDecides)
{
    intermediateSpec.notBefore = daysFromNow(-3650);
    intermediateSpec.notAfter = daysFromNow(-1);
    // The expired intermediate replaces the one from SetUp before installation, so the still-valid
    // leaf gets INVALID_EXPIRED from its chain.
    intermediate = TestPki::issue(intermediateSpec, root, intermediateKey);
    installHierarchy();
    expectResult(verify(TestPki::issue(holder(), intermediate), {thumbprintOf(root)}), true, true, "INVALID_EXPIRED");
}

TEST_F(CertificateVerifierTest, IncompleteChain)
{
    addTo(Qeth::X509::StoreName::ROOT, root);  // the intermediate is nowhere to be found
    // Listing the intermediate's thumbprint does not stand in for the missing intermediate
    // certificate; the chain is still incomplete and untrusted.
    const auto result = verify(TestPki::issue(holder(), intermediate), {thumbprintOf(root), thumbprintOf(intermediate)});
    EXPECT_FALSE(result.trusted);
    EXPECT_EQ(result.validity, "INVALID_INCOMPLETE_CHAIN");
    // An incomplete chain is reported as such before any time verdict of its elements.
    const auto expired = verify(TestPki::issue(holder(-30, -1), intermediate), {thumbprintOf(root)});
    EXPECT_FALSE(expired.trusted);
    EXPECT_EQ(expired.validity, "INVALID_INCOMPLETE_CHAIN");
}

TEST_F(CertificateVerifierTest, SignatureThatDoesNotVerify)
{
    installHierarchy();
    const std::vector<Bytes> roots {thumbprintOf(root)};
    // Named as issued by the intermediate, signed with another key.
    expectResult(verify(TestPki::forged(holder(), intermediate), roots), true, true, "INVALID");
    // The time verdict wins over the signature verdict.
    expectResult(verify(TestPki::forged(holder(-30, -1), intermediate), roots), true, true, "INVALID_EXPIRED");
}

TEST_F(CertificateVerifierTest, RecordWithoutCertificateRaisesTheFactoryError)
{
    Certificado record(root.certificate.get());
    // taken now holds the certificate, so record holds none and verify must throw this key, code
    // and message instead of returning a result.
    const Certificado taken(std::move(record));
    CertificateVerifier_Window verifier;
    try {
        verifier.verify(record);  // NOLINT: a record moved from holds no certificate
        FAIL() << "no exception";
    } catch (const Qeth::Base::QethException& error) {
        EXPECT_EQ(error.getKey(), "file.dataNull");
        EXPECT_EQ(error.getCode(), -10304);
        EXPECT_STREQ(error.what(), "Arquivo vazio.");
    }
}

}  // namespace
