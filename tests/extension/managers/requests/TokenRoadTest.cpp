// Key pairs, requests and imports on the DXSafe token road, against a SoftHSM2 token behind the
// module map, with the PIN from a scripted pinentry. What the host wrote is read back through a
// session of the test's own.
#include "BufferBytes.h"
#include "TestPki.h"

#include "certreq/CertificationRequest.h"
#include "extension/managers/CertificateManager_Windows.h"
#include "extension/host/ExtensionException.h"

#include "FileText.h"
#include "PagesChains.h"
#include "ScopedEnvironment.h"
#include "SignedWithImported.h"
#include "SoftHsmToken.h"
#include "TempDirectory.h"
#include "tests/support/TokenProbe.h"
#include "tests/support/HostTestEnvironment.h"
#include "x509/CertificateFactory.h"
#include "x509/StoreFactory.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace Qeth::Test;
using Qeth::Base::ByteBuffer;
using Qeth::CertReq::CertificationRequest;
using Qeth::Extension::CertificateManager;
namespace Ext = Qeth::Extension;

namespace {

// The driver path that the code under test names. mapDxSafe maps it, in modules.map under the
// temporary platform root, to a local library.
const std::string dxSafeModule = "C:/Windows/System32/DXSafePKCS11.dll";
// The reader name passed to every request, import and sign call. The expected pinentry dialogues
// show it after "Token - " in the prompt's description.
const std::string reader = "DEXON DXSafe 0";

// Members are built in declaration order before SetUp runs, so the root directory and every
// environment override exist before the token is made and the map is written. The token is
// declared last, so it is destroyed first, while those overrides still hold.
class TokenRoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here leaves token null, and GTEST_SKIP keeps the test body from running, so no
        // body dereferences it.
        if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
        token = std::make_unique<SoftHsmToken>("DX");
        // The default mapping sends the driver path to the PIN-pad pass-through module.
        // TokenChecksAndThePinPrompt remaps it per case and calls this again to put it back.
        mapDxSafe(QETH_PINPAD_MODULE);
    }

    void mapDxSafe(const std::string& local)
    {
        // The file is rewritten on each call, so the last mapping wins. It holds one comment line
        // and one "driver = local" line.
        writeFileText(root.path() + "/modules.map", "# the DXSafe driver\n" + dxSafeModule + " = " + local + "\n");
    }

    // The outputs of one requestCertificate call. The request it fills, the key identifier it
    // chooses, and the key specifier it reports, which starts as SIGNATURE.
    struct Made {
        std::shared_ptr<CertificationRequest> request = std::make_shared<CertificationRequest>();
        std::string keyId;
        int keySpec = Ext::SIGNATURE;
    };

    // By default the flags are 0 and the key is 1024 bits. The subject CN "ANA" is the name that
    // later import labels and chain labels start with.
    Made generate(int keyFlags = 0, int keyBits = 1024)
    {
        Made made;
        made.request->subject.CN = "ANA";
        // Fills made.request with the subject and the token's public key, and writes keyId and
        // keySpec back through the references. TokenChecksAndThePinPrompt shows keyId is already
        // set when this call throws.
        CertificateManager::requestCertificate(keyFlags, Ext::TOKEN, keyBits, reader, "", made.request, 1, Ext::SHA256,
                                               made.keyId, made.keySpec);
        return made;
    }

    ByteBuffer importInto(const Bytes& certificate, const std::list<ByteBuffer>& chain, const std::string& keyId)
    {
        // Imports into the token under the EXCHANGE specifier. Tests compare the returned buffer
        // with sha1 of the certificate's DER.
        return CertificateManager::certRequestImport(buffer(certificate), chain, keyId, reader, "", Ext::TOKEN,
                                                     Ext::EXCHANGE);
    }

    // A session of the test's own on the token, logged in.
    std::unique_ptr<TokenProbe> probe() const
    {
        return std::make_unique<TokenProbe>(SoftHsmToken::modulePath, token->slot(), SoftHsmToken::userPin);
    }
    // The token's objects with the identifier, of every class.
    static std::vector<CK_OBJECT_HANDLE> withId(const TokenProbe& probe, const std::string& id)
    {
        std::vector<CK_OBJECT_HANDLE> found;
        // Gathering all three classes lets one size check cover a whole key pair. After an import
        // the expected count is 3: the public key, the private key and the certificate.
        for (const CK_OBJECT_CLASS objectClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE})
            for (const CK_OBJECT_HANDLE object : probe.find(objectClass, id)) found.push_back(object);
        return found;
    }

    // Tests unlink this file before a call whose prompt they check, so that earlier dialogues do
    // not mix into what is read.
    std::string pinentryLog() const { return readText(root.path() + "/pinentry.log"); }

    // Must stay above the overrides below, because their initialisers call root.path().
    TempDirectory root;
    ScopedEnvironment platformRoot{"QETH_PLATFORM_ROOT", root.path().c_str()};
    // Makes the pass-through module list only initialised tokens, so the spare, uninitialised
    // SoftHSM2 slot is not the first one found.
    ScopedEnvironment readyOnly{"QETH_PINPAD_INITIALISED_ONLY", "1"};
    ScopedEnvironment pinentry{"QETH_PINENTRY", QETH_SCRIPTED_PINENTRY};
    ScopedEnvironment pin{"QETH_TEST_PIN", SoftHsmToken::userPin};
    // In "pin" mode the scripted pinentry answers with QETH_TEST_PIN. Cases below switch the mode
    // to "cancel" or replace the PIN to provoke failures.
    ScopedEnvironment pinentryMode{"QETH_TEST_PINENTRY", "pin"};
    ScopedEnvironment pinentryLogPath{"QETH_TEST_PINENTRY_LOG", (root.path() + "/pinentry.log").c_str()};
    std::unique_ptr<SoftHsmToken> token;
};

// Adds a failure when call returns normally. Otherwise the raised key and code must match. The
// extra info is compared only for ExtensionException, and any other QethException counts as having
// "" there. An exception of another type is not caught and fails the test.
void expectRaise(const std::function<void()>& call, const std::string& key, int code, const std::string& extra = "")
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << key;
    } catch (const Qeth::Base::QethException& error) {
        EXPECT_EQ(error.getKey(), key);
        EXPECT_EQ(error.getCode(), code);
        const auto* host = dynamic_cast<const Ext::ExtensionException*>(&error);
        EXPECT_EQ(host != nullptr ? host->getExtraInfo() : "", extra) << key;
    }
}

}  // namespace

TEST_F(TokenRoadTest, KeyPairOnTheTokenIsNeverExtractable)
{
    // Exportable and user-protected asked for, and a size that is no multiple of 1024.
    const Made made = generate(3, 1536);
    // The identifier is an uppercase GUID shape, 8-4-4-4-12 hex digits, 36 characters in all.
    EXPECT_TRUE(std::regex_match(made.keyId, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
    // Flags 3 do not change the reported specifier.
    EXPECT_EQ(made.keySpec, Ext::SIGNATURE);

    // The request is encoded and parsed back with OpenSSL, so the checks cover the DER that leaves
    // the host rather than the object in memory.
    const ByteBuffer der = made.request->encodeDer();
    const unsigned char* p = der.data();
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(d2i_X509_REQ(nullptr, &p, der.size()), X509_REQ_free);
    ASSERT_NE(request, nullptr);
    // 1536 bits back shows the requested size is kept, not rounded to a multiple of 1024.
    EXPECT_EQ(EVP_PKEY_get_bits(X509_REQ_get0_pubkey(request.get())), 1536);
    // The request's signature verifies under its own public key, so the private key on the token
    // signed it.
    EXPECT_EQ(X509_REQ_verify(request.get(), X509_REQ_get0_pubkey(request.get())), 1);

    // Exactly one prompt is expected, for key generation. %0A is the percent-encoded newline of
    // the pinentry protocol, and it separates the description from the reader line.
    EXPECT_EQ(pinentryLog(), "SETTITLE Pedido de Acesso (PIN)\n"
                             "SETDESC Digite o PIN para gerar o par de chaves.%0AToken - DEXON DXSafe 0\n"
                             "SETPROMPT PIN:\nGETPIN\nBYE\n");

    // Every attribute of both templates, read back through a session of the test's own.
    const auto reader = probe();
    const std::vector<CK_OBJECT_HANDLE> publicKeys = reader->find(CKO_PUBLIC_KEY, made.keyId);
    const std::vector<CK_OBJECT_HANDLE> privateKeys = reader->find(CKO_PRIVATE_KEY, made.keyId);
    // Exactly one key of each class carries the new identifier.
    ASSERT_EQ(publicKeys.size(), 1u);
    ASSERT_EQ(privateKeys.size(), 1u);
    // Rows of object, attribute and expected boolean. The private key is expected sensitive and
    // not extractable even though the flags asked for an exportable key.
    const struct {
        CK_OBJECT_HANDLE object;
        CK_ATTRIBUTE_TYPE type;
        bool value;
    } flags[] = {
        {publicKeys[0], CKA_TOKEN, true},      {publicKeys[0], CKA_ENCRYPT, true},
        {publicKeys[0], CKA_VERIFY, true},     {publicKeys[0], CKA_WRAP, true},
        {privateKeys[0], CKA_TOKEN, true},     {privateKeys[0], CKA_PRIVATE, true},
        {privateKeys[0], CKA_EXTRACTABLE, false}, {privateKeys[0], CKA_SENSITIVE, true},
        {privateKeys[0], CKA_DECRYPT, true},   {privateKeys[0], CKA_SIGN, true},
        {privateKeys[0], CKA_UNWRAP, true},
    };
    // The message names the key and the attribute in hex, so a failing row can be found in the
    // table.
    for (const auto& f : flags)
        EXPECT_EQ(reader->flag(f.object, f.type), f.value)
            << (f.object == publicKeys[0] ? "public" : "private") << " attribute 0x" << std::hex << f.type;
    for (const CK_OBJECT_HANDLE object : {publicKeys[0], privateKeys[0]}) {
        // Before any import, both keys use the GUID as their ID and as their label.
        EXPECT_EQ(reader->text(object, CKA_ID), made.keyId);
        EXPECT_EQ(reader->text(object, CKA_LABEL), made.keyId);
    }
    EXPECT_EQ(reader->number(publicKeys[0], CKA_MODULUS_BITS), 1536u);
    // The bytes 01 00 01 are the exponent 65537.
    EXPECT_EQ(reader->bytes(publicKeys[0], CKA_PUBLIC_EXPONENT), (Bytes{0x01, 0x00, 0x01}));
}

TEST_F(TokenRoadTest, TokenChecksAndThePinPrompt)
{
    // A directory with no token in it, which the "no token" case points SoftHSM2's configuration
    // at.
    TempDirectory emptyTokens;
    const struct {
        std::string name;
        // arrange may push overrides into the vector it is given. They then live until
        // environment.clear() below.
        std::function<void(std::vector<std::unique_ptr<ScopedEnvironment>>&)> arrange;
        std::string key;
    } cases[] = {
        {"unmapped module", [&](auto&) { mapDxSafe(root.path() + "/missing.so"); }, "extension.p11.notfound"},
        // SoftHSM2 itself lists a spare uninitialised token beside the real one.
        {"two slots", [&](auto&) { mapDxSafe(SoftHsmToken::modulePath); }, "extension.cryptdevice.multiple"},
        {"no token",
         [&](auto& env) {
             // A configuration whose token directory is empty, so the module shows no token at
             // all.
             writeFileText(emptyTokens.path() + "/softhsm2.conf",
                           "directories.tokendir = " + emptyTokens.path() + "\nobjectstore.backend = file\n");
             env.push_back(std::make_unique<ScopedEnvironment>("SOFTHSM2_CONF",
                                                               (emptyTokens.path() + "/softhsm2.conf").c_str()));
         },
         "extension.cryptodevice.notfound"},
        {"token not ready",
         [&](auto& env) { env.push_back(std::make_unique<ScopedEnvironment>("QETH_PINPAD_GETTOKENINFO_RV", "5")); },
         "extension.cryptodevice.notinitialized"},
        {"cancelled prompt",
         [&](auto& env) { env.push_back(std::make_unique<ScopedEnvironment>("QETH_TEST_PINENTRY", "cancel")); },
         "extension.operation.canceled.by.user"},
        {"wrong PIN", [&](auto& env) { env.push_back(std::make_unique<ScopedEnvironment>("QETH_TEST_PIN", "9999")); },
         "extension.p11.pin.invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScopedEnvironment>> environment;
        // Each case starts from the default mapping, so a remap made by an earlier case does not
        // carry over.
        mapDxSafe(QETH_PINPAD_MODULE);
        c.arrange(environment);
        Made made;
        // Every case is expected to raise with code -3000. Only the key differs.
        expectRaise(
            [&] {
                CertificateManager::requestCertificate(0, Ext::TOKEN, 1024, reader, "", made.request, 1, Ext::SHA256,
                                                       made.keyId, made.keySpec);
            },
            c.key, -3000);
        // The key identifier was chosen before the failure, and no key pair carries it.
        ASSERT_EQ(made.keyId.size(), 36u);
        // The overrides are dropped before probing, so SOFTHSM2_CONF and the PIN are back to the
        // real token's. Otherwise the probe would open the empty directory or log in with a wrong
        // PIN.
        environment.clear();
        // No public key, private key or certificate carries the chosen identifier.
        EXPECT_TRUE(withId(*probe(), made.keyId).empty());
    }
}

TEST_F(TokenRoadTest, ImportRelabelsTheKeyPairAndWritesTheChain)
{
    const Made made = generate();
    // A three-level chain: the root issues the CA, and the CA issues the leaf.
    const Issued rootCa = TestPki::selfSigned(CertSpec::authority("Test Root"), TestPki::newRsaKey(1024));
    const Issued ca = TestPki::issue(CertSpec::authority("Example CA"), rootCa, TestPki::newRsaKey(1024));
    CertSpec leafSpec = CertSpec::endEntity("ANA");
    // The notAfter sets the date that the expected label below ends with, printed as DD/MM/YYYY.
    leafSpec.notAfterText = "20300615120000Z";
    // The leaf certifies the public key from the request, so the import can match it to the key
    // pair on the token.
    const Issued leaf = TestPki::issue(leafSpec, ca, publicKeyFromDer(bytesOf(made.request->publicKey)));

    // Nothing is written for a certificate that does not decode.
    expectRaise([&] { importInto(Bytes{0x30, 0x00}, {}, made.keyId); }, "extension.not_expected", -99999);
    ::unlink((root.path() + "/pinentry.log").c_str());

    // The chain is passed CA first, then root. The result is the SHA-1 of the leaf's DER.
    EXPECT_EQ(bytesOf(importInto(leaf.der(), {buffer(ca.der()), buffer(rootCa.der())}, made.keyId)), sha1(leaf.der()));
    // Only the presence of the import's description is checked, not the whole dialogue.
    EXPECT_NE(pinentryLog().find("SETDESC Digite o PIN para importar o certificado.%0AToken - DEXON DXSafe 0\n"),
              std::string::npos);
    {
        // Scoped, so this session is closed before the later imports open their own.
        const auto reader = probe();
        // The label joins the leaf's CN, its issuer's CN and the notAfter day with " - ".
        const std::string label = "ANA - Example CA - 15/06/2030";
        const std::vector<CK_OBJECT_HANDLE> objects = withId(*reader, made.keyId);
        ASSERT_EQ(objects.size(), 3u);
        int certificates = 0;
        for (const CK_OBJECT_HANDLE object : objects) {
            // The import relabels all three objects, the keys included, from the GUID to the new
            // label.
            EXPECT_EQ(reader->text(object, CKA_LABEL), label);
            // Keys skip the certificate checks that follow.
            if (reader->number(object, CKA_CLASS) != CKO_CERTIFICATE) continue;
            ++certificates;
            EXPECT_EQ(reader->bytes(object, CKA_VALUE), leaf.der());
            // The leaf gets a serial number and is a public object.
            EXPECT_FALSE(reader->bytes(object, CKA_SERIAL_NUMBER).empty());
            EXPECT_FALSE(reader->flag(object, CKA_PRIVATE));
        }
        EXPECT_EQ(certificates, 1);

        // The chain: one object each, under a GUID of its own and without a serial number.
        std::vector<std::string> chainLabels;
        // A search by class alone lists every certificate on the token. The leaf is recognised by
        // its value and skipped.
        for (const CK_OBJECT_HANDLE object : reader->find(CKO_CERTIFICATE)) {
            if (reader->bytes(object, CKA_VALUE) == leaf.der()) continue;
            chainLabels.push_back(reader->text(object, CKA_LABEL));
            // Each chain certificate gets a fresh GUID, not the key's identifier.
            EXPECT_TRUE(std::regex_match(reader->text(object, CKA_ID),
                                         std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
            EXPECT_TRUE(reader->bytes(object, CKA_SERIAL_NUMBER).empty());
        }
        // Sorted, because the search order is not fixed.
        std::sort(chainLabels.begin(), chainLabels.end());
        // A chain label reads "<subject CN> emitido por <issuer CN>". The self-signed root names
        // itself twice.
        EXPECT_EQ(chainLabels, (std::vector<std::string>{"Example CA emitido por Test Root",
                                                         "Test Root emitido por Test Root"}));
    }

    // A second import, and one for a key the token does not hold.
    expectRaise([&] { importInto(leaf.der(), {}, made.keyId); }, "import.certificate.already.imported", -106);
    // An identifier that no key pair on the token carries fails while looking up the private key.
    expectRaise([&] { importInto(leaf.der(), {}, "00000000-0000-0000-0000-000000000000"); },
                "certificate.find.PrivateKey", -10041);
    // The chain already on the token is not written twice.
    EXPECT_EQ(probe()->find(CKO_CERTIFICATE).size(), 3u);
}

TEST_F(TokenRoadTest, TheTokenTakesOnlyCaCertificatesOfOtherKeysFromTheChain)
{
    const Issued rootCa = TestPki::selfSigned(CertSpec::authority("Test Root"), TestPki::newRsaKey(1024));
    const Issued ca = TestPki::issue(CertSpec::authority("Example CA"), rootCa, TestPki::newRsaKey(1024));
    // Issues an end-entity "ANA" certificate from ca for the public key of a pair made on the
    // token.
    const auto issuedFor = [&ca](const Made& made) {
        return TestPki::issue(CertSpec::endEntity("ANA"), ca, publicKeyFromDer(bytesOf(made.request->publicKey)));
    };
    const Made first = generate();
    // A second pair. Its key becomes the subject of a CA certificate in the chain, and later gets
    // a leaf of its own.
    const Made other = generate();
    const KeyPtr key = publicKeyFromDer(bytesOf(first.request->publicKey));
    const Issued leaf = issuedFor(first);
    const PagesCertificatesOfTheKey pages(key.get());
    // A CA certificate whose key is another pair on the token. It is expected to be refused even
    // though that key is not the one being imported.
    const Issued otherKeysCa =
        TestPki::issue(CertSpec::authority("Outra CA"), pages.pagesCa, publicKeyFromDer(bytesOf(other.request->publicKey)));

    // Collects the log written during the import. chainWriterLines keeps the chain writer's lines.
    LogCapture log;
    importInto(leaf.der(),
               {buffer(ca.der()), buffer(rootCa.der()), buffer(pages.endEntity.der()), buffer(pages.authority.der()),
                buffer(otherKeysCa.der()), buffer(pages.pssAuthority.der())},
               first.keyId);
    // One line per refused certificate, in the order the chain was passed. ca and rootCa pass, and
    // no line is expected for them.
    EXPECT_EQ(chainWriterLines(log.messages()),
              (std::vector<std::string>{leftOffTheToken(pages.endEntity, "ANA", notACa),
                                        leftOffTheToken(pages.authority, "ANA CA", aKeyOfTheToken),
                                        leftOffTheToken(otherKeysCa, "Outra CA", aKeyOfTheToken),
                                        leftOffTheToken(pages.pssAuthority, "ANA PSS", aKeyOfTheToken)}));
    std::vector<Issued> expected{leaf, ca, rootCa};
    // The token holds exactly the leaf, the CA and the root. The comparison is of sorted
    // thumbprints, so order does not matter.
    EXPECT_EQ(certificatesOn(*probe()), sortedThumbprints(expected));

    // Eleven chain certificates with a key's first import: the import stands, none of them is
    // written. Ten are.
    const std::vector<Issued> eleven = authorityChain(11);
    std::list<ByteBuffer> chain;
    // The same list is reused later, trimmed to ten members.
    for (const Issued& member : eleven) chain.push_back(buffer(member.der()));
    const Issued otherLeaf = issuedFor(other);
    {
        LogCapture refused;
        // The leaf is imported and its thumbprint returned although the chain is refused.
        EXPECT_EQ(bytesOf(importInto(otherLeaf.der(), chain, other.keyId)), sha1(otherLeaf.der()));
        EXPECT_EQ(chainWriterLines(refused.messages()),
                  std::vector<std::string>{"A chain of 11 certificates is longer than any real one (10 at most): none "
                                           "of it is written to the token"});
    }
    expected.push_back(otherLeaf);
    // The token gains only otherLeaf.
    EXPECT_EQ(certificatesOn(*probe()), sortedThumbprints(expected));

    // A third pair, so the ten-member chain again comes with a key's first import.
    const Made third = generate();
    const Issued thirdLeaf = issuedFor(third);
    // Dropping the last member leaves ten, the stated maximum.
    chain.pop_back();
    EXPECT_EQ(bytesOf(importInto(thirdLeaf.der(), chain, third.keyId)), sha1(thirdLeaf.der()));
    expected.push_back(thirdLeaf);
    // All but the last of the eleven are now expected on the token.
    expected.insert(expected.end(), eleven.begin(), eleven.end() - 1);
    EXPECT_EQ(certificatesOn(*probe()), sortedThumbprints(expected));
}

TEST_F(TokenRoadTest, EachKeySpecifierImportsAndThenSigns)
{
    const Issued ca = TestPki::selfSigned(CertSpec::authority("Example CA"), TestPki::newRsaKey(1024));
    // Each pass generates a new pair, so the second import is not refused as already imported.
    for (const int keySpec : {Ext::EXCHANGE, Ext::SIGNATURE}) {
        SCOPED_TRACE(keySpec);
        const Made made = generate();
        const Issued leaf =
            TestPki::issue(CertSpec::endEntity("ANA"), ca, publicKeyFromDer(bytesOf(made.request->publicKey)));
        // The import uses this pass's specifier rather than the EXCHANGE that importInto passes.
        EXPECT_EQ(bytesOf(CertificateManager::certRequestImport(buffer(leaf.der()), {}, made.keyId, reader, "",
                                                                 Ext::TOKEN, keySpec)),
                  sha1(leaf.der()));
        // Whatever specifier the import used, signing is expected to work under either specifier,
        // found by keyId.
        for (const int signSpec : {Ext::EXCHANGE, Ext::SIGNATURE})
            expectSignsWithKeyOf(leaf, [&](std::vector<Ext::SignatureItem>& entries) {
                CertificateManager::signWithKeyInfo(made.keyId, 0, reader, "", Ext::TOKEN, entries, signSpec);
            });
    }
}

TEST_F(TokenRoadTest, TheLabelsDateIsTheLocalTimeValueBrokenDownAsUtc)
{
    // The certificate's UTC digits are read as local time, and that instant is printed in UTC: away
    // from UTC the date moves by the zone's offset when it crosses midnight.
    const Issued ca = TestPki::selfSigned(CertSpec::authority("Example CA"), TestPki::newRsaKey(1024));
    const struct {
        const char* zone;
        const char* notAfter;
        const char* date;
    } cases[] = {
        {"JST-9", "20300615030000Z", "14/06/2030"},  // 03:00 at UTC+9 is 18:00 UTC the day before
        {"BRT3", "20300615220000Z", "16/06/2030"},   // 22:00 at UTC-3 is 01:00 UTC the day after
        {"BRT3", "20300615120000Z", "15/06/2030"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.notAfter);
        // The zone is in force for both generation and import, so the label's date is formatted
        // under it.
        const ScopedTimeZone zone(c.zone);
        const Made made = generate();
        CertSpec spec = CertSpec::endEntity("ANA");
        spec.notAfterText = c.notAfter;
        const Issued leaf = TestPki::issue(spec, ca, publicKeyFromDer(bytesOf(made.request->publicKey)));
        importInto(leaf.der(), {}, made.keyId);
        const auto token = probe();
        const std::vector<CK_OBJECT_HANDLE> objects = withId(*token, made.keyId);
        // Three objects, all with the same label.
        EXPECT_EQ(objects.size(), 3u);
        for (const CK_OBJECT_HANDLE object : objects)
            EXPECT_EQ(token->text(object, CKA_LABEL), std::string("ANA - Example CA - ") + c.date);
    }
}

TEST_F(TokenRoadTest, TheKeysCertificateElsewhereIsAskedAboutAndItsIdentifierTakesNoOther)
{
    // Where the key's certificate is when the page's comes. Under another identifier (its key
    // encoded as RSA or as RSA-PSS), or in "MY": the user is asked, declined nothing changes,
    // confirmed the page's certificate joins the key. Under the key's identifier, whatever the
    // object holds and however many objects the identifier has: the token takes no other (-106),
    // and nothing is asked.
    const Issued ca = TestPki::selfSigned(CertSpec::authority("AC da Vinculacao"), TestPki::newRsaKey(1024));
    // A second issuer, so the page's certificate has the same key as the user's but a different
    // issuer.
    const Issued pageCa = TestPki::selfSigned(CertSpec::authority("FAKE BANK"), TestPki::newRsaKey(1024));
    // The first three places are expected to prompt. The last two hold objects under the key's own
    // identifier.
    enum Place { Elsewhere, PssElsewhere, InMy, EmptyBeside, BesideManyObjects };
    const struct {
        const char* name;
        Place place;
    } cases[] = {
        {"under another identifier", Elsewhere},
        {"as RSA-PSS under another identifier", PssElsewhere},
        {"in \"MY\"", InMy},
        {"an empty certificate object under the key's identifier", EmptyBeside},
        {"an empty certificate object among twenty objects of the identifier", BesideManyObjects},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Made made = generate();
        const KeyPtr key = publicKeyFromDer(bytesOf(made.request->publicKey));
        // In the PSS case the user's certificate carries the same key encoded as RSA-PSS, and it
        // is still expected to prompt.
        const Issued users = TestPki::issue(CertSpec::endEntity("ANA"), ca,
                                            c.place == PssElsewhere ? rsaPssPublicKeyOf(key.get()) : key);
        const Issued pages = TestPki::issue(CertSpec::endEntity("ANA"), pageCa, key);
        {
            // A writing session of the test's own on the token. It is closed at the end of the
            // block, before the import opens its session.
            const TokenProbe writer(SoftHsmToken::modulePath, token->slot(), SoftHsmToken::userPin, true);
            if (c.place == Elsewhere || c.place == PssElsewhere)
                writer.createCertificate(users.der(), "OUTRO-" + made.keyId, false);
            if (c.place == BesideManyObjects)
                for (int i = 0; i < 20; ++i) writer.createSecret(made.keyId);
            // A certificate object with an empty value under the key's identifier.
            if (c.place == EmptyBeside || c.place == BesideManyObjects) writer.createCertificate({}, made.keyId, false);
        }
        // The user's certificate goes into the current user's MY store, and nothing is written to
        // the token.
        if (c.place == InMy)
            Qeth::X509::StoreFactory::from(Qeth::X509::StoreName::MY, Qeth::X509::StoreLocation::CURRENT_USER)
                ->add(Qeth::X509::CertificateFactory::createCertificateIcpBrasilFromData(buffer(users.der())), 1);
        const bool asks = c.place == Elsewhere || c.place == PssElsewhere || c.place == InMy;
        // Opens a fresh probe on each call, so it reads what the import has just written.
        const auto certificatesUnderTheKey = [&] {
            std::vector<Bytes> values;
            const auto reader = probe();
            for (const CK_OBJECT_HANDLE object : reader->find(CKO_CERTIFICATE, made.keyId))
                values.push_back(reader->bytes(object, CKA_VALUE));
            return values;
        };
        const std::vector<Bytes> before = certificatesUnderTheKey();

        ::unlink((root.path() + "/pinentry.log").c_str());
        {
            // Makes the scripted pinentry refuse the confirmation. Every case then raises -106,
            // whether it was asked or not.
            const ScopedEnvironment declined("QETH_TEST_CONFIRM", "refuse");
            expectRaise([&] { importInto(pages.der(), {}, made.keyId); }, "import.certificate.already.imported", -106);
        }
        const std::string log = pinentryLog();
        // A CONFIRM in the dialogue exactly when the place is one that asks.
        EXPECT_EQ(log.find("CONFIRM") != std::string::npos, asks) << log;
        if (asks) EXPECT_NE(log.find("%0ACertificado atual:%0A"), std::string::npos) << log;
        // The question shows the current certificate's thumbprint.
        if (asks) EXPECT_NE(log.find(users.thumbprint()), std::string::npos) << log;
        EXPECT_EQ(certificatesUnderTheKey(), before);
        {
            const auto reader = probe();
            for (const CK_OBJECT_CLASS keyClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
                EXPECT_EQ(reader->text(reader->find(keyClass, made.keyId).at(0), CKA_LABEL), made.keyId);
        }
        // Cases with objects under the key's identifier end at the -106.
        if (!asks) continue;

        // Without the refusal override, the same import succeeds and returns the page
        // certificate's thumbprint.
        EXPECT_EQ(bytesOf(importInto(pages.der(), {}, made.keyId)), sha1(pages.der()));
        // Afterwards the page's certificate is the one certificate under the key's identifier.
        EXPECT_EQ(certificatesUnderTheKey(), std::vector<Bytes>{pages.der()});
    }
}
