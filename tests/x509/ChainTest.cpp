/*
 * Builds three-level PKIs of root, intermediate and end certificate, puts them in the current
 * user's Root and CA stores or in a memory store, and checks the chains CertificateChainFactory
 * builds. The checks cover element order from end to root and the overall and per-element trust
 * flags for missing issuers, untrusted roots, certificates outside their validity and forged
 * signatures. They also cover a build at a chosen time and the raises on null input or a failing
 * chain call. flags and elementFlags render statuses as text so whole verdicts compare in one
 * expectation.
 */
#include "X509Fixture.h"

#include "x509/CertificateChainFactory.h"
#include "x509/StoreFactory.h"
#include "x509/X509Messages.h"

#include "tests/support/ScopedUsersCommand.h"

namespace {

using namespace Qeth;
using namespace Qeth::Test;
using X509::CertificateChainFactory;
using X509::StoreFactory;
using X509::StoreLocation;
using X509::StoreName;
namespace Messages = X509::Messages;

// Seconds in a day, used for the FILETIME arithmetic in BuiltAtTheGivenTime.
constexpr long day = 86400;

struct Keys {
    KeyPtr root = TestPki::newRsaKey();
    KeyPtr intermediate = TestPki::newRsaKey();
    KeyPtr end = TestPki::newRsaKey();
};
const Keys& keys()
{
    // The three keys are made once and shared by every PKI built here, so an issuer's key never
    // changes between calls.
    static const Keys k;
    return k;
}

// Validity of one certificate as offsets from now, in days.
struct Validity {
    // The defaults run from a day ago to a year ahead, so a certificate is valid now.
    long notBefore = -1;
    long notAfter = 365;
};
constexpr Validity valid{};
// expired ran from 30 days ago to yesterday; notYetValid starts tomorrow.
constexpr Validity expired{-30, -1};
constexpr Validity notYetValid{1, 30};

CertSpec specOf(const std::string& name, Validity validity, bool ca = false)
{
    CertSpec spec = x509Spec(name, ca);
    spec.notBefore = daysFromNow(validity.notBefore);
    spec.notAfter = daysFromNow(validity.notAfter);
    return spec;
}

struct Pki {
    Issued root, intermediate, end;
};

// Each level's validity is chosen on its own; by default all three are valid now.
Pki makePki(Validity root = valid, Validity intermediate = valid, Validity end = valid)
{
    const Keys& k = keys();
    Pki pki;
    pki.root = TestPki::selfSigned(specOf("Root", root, true), k.root);
    pki.intermediate = TestPki::issue(specOf("Intermediate", intermediate, true), pki.root, k.intermediate);
    pki.end = TestPki::issue(specOf("End", end), pki.intermediate, k.end);
    return pki;
}

std::shared_ptr<X509::CertificateIcpBrasil> certificateOf(const Issued& issued)
{
    return Qeth::Test::certificateOf(issued.der());
}

void addTo(StoreName name, const Issued& issued)
{
    const ScopedUsersCommand arranging;
    // The certificate is added to the current user's named store while a ScopedUsersCommand is
    // alive.
    StoreFactory::from(name, StoreLocation::CURRENT_USER)->add(certificateOf(issued), 0);
}

// The flags of one status as text, to compare whole verdicts at once.
std::string flags(const X509::ChainTrustStatus& status)
{
    std::string text;
    // Each word ends in a space, so "" means no flag and combinations join in this fixed order.
    if (status.isPartialChain()) text += "partial ";
    if (status.isUntrustedRoot()) text += "untrustedRoot ";
    if (status.isNotTimeValid()) text += "notTimeValid ";
    if (status.isNotSignatureValid()) text += "notSignatureValid ";
    return text;
}

std::vector<std::string> elementFlags(const X509::CertificateChain& chain)
{
    std::vector<std::string> all;
    for (const auto& element : chain.getElements()) all.push_back(flags(element->getTrustStatus()));
    return all;
}

using ChainTest = X509Fixture;

TEST_F(ChainTest, TrustedCompleteChainInEngineOrder)
{
    const Pki pki = makePki();
    addTo(StoreName::ROOT, pki.root);
    addTo(StoreName::CA, pki.intermediate);

    // Only the end certificate is given; the intermediate and root are found in the user's CA and
    // Root stores.
    auto chain = CertificateChainFactory::constructChain(certificateOf(pki.end));
    EXPECT_EQ(flags(chain->getTrustStatus()), "");
    ASSERT_EQ(chain->getElements().size(), 3u);
    EXPECT_EQ(elementFlags(*chain), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(chain->getElements()[0]->getCertificate()->getThumbprint(), pki.end.thumbprint());
    EXPECT_EQ(chain->getElements()[1]->getCertificate()->getThumbprint(), pki.intermediate.thumbprint());
    const auto top = chain->getElements()[2]->getCertificate();
    // The elements hold their own certificates: they outlive the chain.
    chain.reset();
    EXPECT_EQ(top->getThumbprint(), pki.root.thumbprint());
}

TEST_F(ChainTest, IssuersFromTheAdditionalStore)
{
    const Pki pki = makePki();
    addTo(StoreName::ROOT, pki.root);
    // An in-memory store that is searched for issuers beside the user stores.
    auto extra = StoreFactory::fromMemory();
    extra->add(certificateOf(pki.intermediate), 0);

    const auto chain = CertificateChainFactory::constructChain(certificateOf(pki.end), extra, X509::FileTime());
    extra.reset();  // the chain keeps the store
    EXPECT_EQ(flags(chain->getTrustStatus()), "");
    ASSERT_EQ(chain->getElements().size(), 3u);
    EXPECT_EQ(chain->getElements()[1]->getCertificate()->getThumbprint(), pki.intermediate.thumbprint());
}

TEST_F(ChainTest, MissingIssuerGivesPartialChain)
{
    const Pki pki = makePki();
    addTo(StoreName::ROOT, pki.root);  // the intermediate is nowhere
    const auto chain = CertificateChainFactory::constructChain(certificateOf(pki.end));
    EXPECT_TRUE(chain->getTrustStatus().isPartialChain());
    // The chain stops where no issuer is found, so it holds the end certificate alone.
    ASSERT_EQ(chain->getElements().size(), 1u);
    EXPECT_EQ(chain->getElements()[0]->getCertificate()->getThumbprint(), pki.end.thumbprint());
}

TEST_F(ChainTest, RootOutsideTheRootStoreIsUntrusted)
{
    const Pki pki = makePki();
    auto extra = StoreFactory::fromMemory();
    extra->add(certificateOf(pki.root), 0);
    extra->add(certificateOf(pki.intermediate), 0);
    const auto chain = CertificateChainFactory::constructChain(certificateOf(pki.end), extra, X509::FileTime());
    // Only the top element carries untrustedRoot, and the overall status gathers it from there.
    EXPECT_EQ(flags(chain->getTrustStatus()), "untrustedRoot ");
    EXPECT_EQ(elementFlags(*chain), (std::vector<std::string>{"", "", "untrustedRoot "}));

    // A self-signed certificate alone: a one-element chain with an untrusted root.
    const auto alone = CertificateChainFactory::constructChain(certificateOf(pki.root));
    EXPECT_EQ(flags(alone->getTrustStatus()), "untrustedRoot ");
    EXPECT_EQ(alone->getElements().size(), 1u);
}

TEST_F(ChainTest, TimeValidityAtEachLevel)
{
    struct Case {
        int level;
        Validity validity;
    };
    for (const Case& c : {Case{0, expired}, Case{1, expired}, Case{2, expired}, Case{0, notYetValid},
                          Case{1, notYetValid}, Case{2, notYetValid}}) {
        // Only expired has a negative notAfter of -1; notYetValid ends at day 30.
        SCOPED_TRACE("level " + std::to_string(c.level) + (c.validity.notAfter < 0 ? " expired" : " not yet valid"));
        TempDirectory caseRoot;
        ::setenv("QETH_PLATFORM_ROOT", caseRoot.path().c_str(), 1);
        // Level 0 is the end certificate and level 2 the root, matching the element index in the
        // chain.
        const Pki pki = makePki(c.level == 2 ? c.validity : valid, c.level == 1 ? c.validity : valid,
                                c.level == 0 ? c.validity : valid);
        addTo(StoreName::ROOT, pki.root);
        addTo(StoreName::CA, pki.intermediate);
        const auto chain = CertificateChainFactory::constructChain(certificateOf(pki.end));
        EXPECT_EQ(flags(chain->getTrustStatus()), "notTimeValid ");
        std::vector<std::string> expected{"", "", ""};
        expected[c.level] = "notTimeValid ";
        EXPECT_EQ(elementFlags(*chain), expected);
    }
}

TEST_F(ChainTest, BuiltAtTheGivenTime)
{
    // The end certificate is valid from day 10 to day 20 only, so at the current time it is
    // flagged.
    const Pki pki = makePki(valid, valid, Validity{10, 20});
    addTo(StoreName::ROOT, pki.root);
    addTo(StoreName::CA, pki.intermediate);
    const auto end = certificateOf(pki.end);
    EXPECT_EQ(elementFlags(*CertificateChainFactory::constructChain(end)),
              (std::vector<std::string>{"notTimeValid ", "", ""}));

    // Fifteen days from now the end certificate is valid.
    const FILETIME current = X509::FileTime().getFileTime();
    const unsigned long long now = (static_cast<unsigned long long>(current.dwHighDateTime) << 32) | current.dwLowDateTime;
    // FILETIME counts 100-nanosecond units, so 15 days is 15 × 86400 × 10,000,000 =
    // 12,960,000,000,000 units added to now.
    const unsigned long long later = now + 15ULL * day * 10000000ULL;
    // The sum is split back into the low and high 32-bit halves that FILETIME keeps.
    const FILETIME when{static_cast<DWORD>(later & 0xFFFFFFFFULL), static_cast<DWORD>(later >> 32)};
    const auto chain = CertificateChainFactory::constructChain(end, X509::FileTime(when));
    EXPECT_EQ(flags(chain->getTrustStatus()), "");
}

TEST_F(ChainTest, ForgedSignatureIsFlaggedOnItsCertificate)
{
    const Pki pki = makePki();
    addTo(StoreName::ROOT, pki.root);
    addTo(StoreName::CA, pki.intermediate);
    // Names the intermediate as issuer but is signed by another key.
    const Issued forged = TestPki::forged(x509Spec("Forged"), pki.intermediate, keys().end);
    const auto chain = CertificateChainFactory::constructChain(certificateOf(forged));
    EXPECT_TRUE(chain->getTrustStatus().isNotSignatureValid());
    ASSERT_FALSE(chain->getElements().empty());
    // The flag sits on element 0, the certificate whose signature fails to verify.
    EXPECT_TRUE(chain->getElements()[0]->getTrustStatus().isNotSignatureValid());
}

TEST_F(ChainTest, Failures)
{
    const std::string factory = "Qeth::X509::CertificateChainFactory::constructChain";
    // A null certificate is refused by the factory itself, before any chain is built.
    expectRaise([] { CertificateChainFactory::constructChain(nullptr); },
                {Messages::CERTIFICATE_NULL, -10008, "CertificateChainFactory.cpp", factory, 26});
    expectRaise([] { X509::CertificateChain(nullptr); },
                {Messages::CERTIFICATE_CHAIN_CONSTRUCT, -10103, "CertificateChain.cpp",
                 "Qeth::X509::CertificateChain::isPcCertChainContextValid", 24});
    const auto certificate = certificateOf(makePki().root);
    // While the fault lives, CertGetCertificateChain fails with ERROR_NOT_ENOUGH_MEMORY. The
    // factory raises CERTIFICATE_CHAIN_CONSTRUCT from its own source file.
    const Platform::FaultInjection::Scoped fault("CertGetCertificateChain", ERROR_NOT_ENOUGH_MEMORY);
    expectRaise([&] { CertificateChainFactory::constructChain(certificate); },
                {Messages::CERTIFICATE_CHAIN_CONSTRUCT, -10103, "CertificateChainFactory.cpp", factory, 36});
}

TEST(ChainTrustStatus, ReadsItsFourFlagsOnly)
{
    EXPECT_EQ(flags(X509::ChainTrustStatus(0)), "");
    // These four bits together give all four words; 0x8 alone gives notSignatureValid, as the last
    // expectation shows.
    EXPECT_EQ(flags(X509::ChainTrustStatus(0x10000 | 0x20 | 0x1 | 0x8)),
              "partial untrustedRoot notTimeValid notSignatureValid ");
    // Every other bit is ignored, so a status made only of them reads as no flag at all.
    EXPECT_EQ(flags(X509::ChainTrustStatus(0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x400)), "");
    EXPECT_EQ(flags(X509::ChainTrustStatus(0x8)), "notSignatureValid ");
}

}  // namespace
