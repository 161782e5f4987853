// The certificate manager over the layer's stores and providers, and its road to the token
// family driven through PKCS#11, against a private data root, SoftHSM2 tokens and a scripted
// pinentry. Every signature is checked with OpenSSL against the key's public half.
#include "extension/managers/CertificateManager_Windows.h"
#include "extension/host/ErrorDescriptor.h"
#include "extension/host/ExtensionException.h"

#include "ExpectHostRaise.h"
#include "ScopedEnvironment.h"
#include "SoftHsmToken.h"
#include "SourceLine.h"
#include "StoreSetup.h"
#include "tests/support/CryptFixture.h"
#include "x509/X509Messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace Qeth::Test;
using Qeth::Base::ByteBuffer;
using Qeth::Base::QethException;
using Qeth::Extension::CertificateManager;
using Qeth::Extension::SignatureItem;
namespace Errors = Qeth::Extension::Errors;

namespace {

// The file name that the manager's raises are expected to record, passed to every expectHostRaise
// call.
const std::string managerFile = "CertificateManager_Windows.cpp";
// The source path that raiseLine searches. Expected raise positions are found by their text, so
// they follow the manager's code as it moves.
const std::string managerSource = "extension/managers/CertificateManager_Windows.cpp";

// The line of the manager's raise that the text names.
int raiseLine(const std::string& text) { return sourceLineOf(managerSource, text); }
// Function names in the form the raises record them. storeFunction ends in "::", and the store
// cases append a method name to it.
const std::string signWithKeyInfoFunction = "Qeth::Extension::CertificateManager::signWithKeyInfo";
const std::string findPrivateKeyFunction = "Qeth::Extension::CertificateManager::findPrivateKey";
const std::string storeFunction = "Qeth::Extension::`anonymous-namespace'::StorePkcs11::";

// Three different messages, so a signature swapped between two inputs fails to verify.
const Bytes message1 = {'p', 'r', 'i', 'm', 'e', 'i', 'r', 'o'};
const Bytes message2 = {'s', 'e', 'g', 'u', 'n', 'd', 'o'};
const Bytes message3 = {'t', 'e', 'r', 'c', 'e', 'i', 'r', 'o'};

// Maps the tests' hash-type index to an OpenSSL digest: 0 is SHA-1, 1 is SHA-256, 2 is SHA-512,
// and any other value is MD5 (the tests use 3). entryOf casts the same index to HashType, so the
// two orders must stay in step.
const EVP_MD* digestOfType(int hashType)
{
    switch (hashType) {
    case 0: return EVP_sha1();
    case 1: return EVP_sha256();
    case 2: return EVP_sha512();
    default: return EVP_md5();
    }
}

// Builds an entry that has inputs but no signatures yet. With an empty input list, the entry is
// one that a test expects to come back unsigned.
SignatureItem entryOf(int hashType, const std::vector<Bytes>& inputs)
{
    SignatureItem entry;
    entry.hashType = static_cast<Qeth::Extension::HashType>(hashType);
    for (const Bytes& input : inputs) entry.inputs.emplace_back(input);
    return entry;
}

// Every signature of the entries verifies, in input order, over the input (hash input) or its
// digest (raw input) with the entry's digest.
void expectSignedBy(EVP_PKEY* key, const std::vector<SignatureItem>& entries, int inputType)
{
    for (const SignatureItem& entry : entries) {
        // A missing or extra signature stops the whole check at once. Being a fatal assertion
        // inside a void helper, it returns from this function and leaves the later entries
        // unchecked.
        ASSERT_EQ(entry.signatures.size(), entry.inputs.size());
        const EVP_MD* md = digestOfType(entry.hashType);
        for (std::size_t i = 0; i < entry.inputs.size(); ++i) {
            const Bytes input = bytesOf(entry.inputs[i]);
            // With inputType 1 the manager hashed the raw message itself, so the test recomputes
            // that digest. With 0 the input already is the digest.
            const Bytes digest = inputType == 1 ? digestOf(md, input) : input;
            EXPECT_TRUE(verifyRsaDigest(key, md, digest, bytesOf(entry.signatures[i])))
                << "entry hash type " << entry.hashType << ", input " << i;
        }
    }
}

// Checks only the key and code, not where the raise happened. A raise of any type other than
// QethException escapes, and gtest reports it as a failure.
void expectLibraryRaise(const std::function<void()>& call, const std::string& key, int code)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << key;
    } catch (const QethException& e) {
        EXPECT_EQ(e.getKey(), key);
        EXPECT_EQ(e.getCode(), code);
    }
}

// Supplies the private data root, reached through root.path(), in which the stores and modules of
// these tests live.
class CertificateManagerTest : public CryptFixture {};

}  // namespace

TEST_F(CertificateManagerTest, ListsEveryCertificateOfThePersonalStore)
{
    // The fixture's personal store starts empty.
    EXPECT_TRUE(CertificateManager::listCertificates()->empty());

    const Issued authority = TestPki::selfSigned(CertSpec::authority("Raiz de Teste"));
    const Issued withKey = TestPki::issue(CertSpec::endEntity("COM CHAVE"), authority, TestPki::newRsaKey());
    CertSpec expiredSpec = CertSpec::endEntity("EXPIRADO");
    expiredSpec.notBefore = daysFromNow(-30);
    expiredSpec.notAfter = daysFromNow(-1);
    const Issued expired = TestPki::issue(expiredSpec, authority);
    // Only withKey comes in through a PFX, so only it carries a key. The expired certificate and
    // the authority go into "MY" bare, and the listing must still hold all three.
    importPfx(root.path(), withKey);
    addCertificates(root.path(), "MY", {expired, authority});

    std::vector<Bytes> listed;
    const auto certificates = CertificateManager::listCertificates();
    for (const auto& certificate : *certificates) {
        // Store certificates come back with keyId and modulePath empty.
        EXPECT_TRUE(certificate.keyId.empty());
        EXPECT_TRUE(certificate.modulePath.empty());
        listed.push_back(certificate.obtemDer());
    }
    // Sorting both sides makes the comparison independent of the order in which the store
    // enumerates.
    std::sort(listed.begin(), listed.end());
    std::vector<Bytes> expected{withKey.der(), expired.der(), authority.der()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

TEST_F(CertificateManagerTest, SignsWithTheKeyOfAStoreCertificate)
{
    const Issued signer = TestPki::selfSigned(CertSpec::endEntity("SIGNATARIO"));
    importPfx(root.path(), signer);
    // With inputType 0 the inputs are digests; with 1 they are the raw messages that the manager
    // must hash.
    for (const int inputType : {0, 1}) {
        SCOPED_TRACE(inputType == 0 ? "hash input" : "raw input");
        std::vector<SignatureItem> entries;
        // Indices 0 to 3 cover SHA-1, SHA-256, SHA-512 and MD5 through digestOfType.
        for (int hashType = 0; hashType < 4; ++hashType) {
            const EVP_MD* md = digestOfType(hashType);
            const std::vector<Bytes> inputs = inputType == 0
                                                  ? std::vector<Bytes>{digestOf(md, message1), digestOf(md, message2),
                                                                       digestOf(md, message3)}
                                                  : std::vector<Bytes>{message1, message2, message3};
            entries.push_back(entryOf(hashType, inputs));
        }
        // An SHA-256 entry with no inputs comes last. It must stay unsigned without disturbing the
        // entries signed before it.
        entries.push_back(entryOf(1, {}));
        CertificateManager::signWithCertificate(signer.thumbprint(), entries, inputType);
        expectSignedBy(signer.key.get(), entries, inputType);
        EXPECT_TRUE(entries.back().signatures.empty());
    }
}

// The key provider that the store binds to its only certificate of "MY".
std::pair<std::wstring, DWORD> boundProvider(HCERTSTORE store, PCCERT_CONTEXT* found = nullptr)
{
    // Looks only at the first certificate, which is the only one when the store holds one.
    PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr);
    // An empty store answers an empty name with type 0.
    if (context == nullptr) return {L"", 0};
    DWORD size = 0;
    // The first call only asks for the size. A size of 0, or a failed second call, leaves the
    // answer at an empty name with type 0.
    CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size);
    std::vector<unsigned char> buffer(size);
    std::pair<std::wstring, DWORD> bound{L"", 0};
    if (size != 0 && CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) {
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        bound = {info->pwszProvName != nullptr ? info->pwszProvName : L"", info->dwProvType};
    }
    // When found is given, the caller takes ownership of the context and must free it.
    if (found != nullptr) *found = context;
    else CertFreeCertificateContext(context);
    return bound;
}

TEST_F(CertificateManagerTest, AStoreKeyOfAFullRsaProviderSignsSha2Hashes)
{
    const Issued signer = TestPki::selfSigned(CertSpec::endEntity("PROVEDOR ANTIGO"));
    importPfx(root.path(), signer);
    // The key bound to the older software provider of the full-RSA type, which knows no SHA-2.
    const std::wstring older = L"Microsoft Enhanced Cryptographic Provider v1.0";
    {
        HCERTSTORE store = openUserStore(L"MY");
        PCCERT_CONTEXT context = nullptr;
        // After import the key is bound to a provider of type PROV_RSA_AES. The test asserts this
        // first so that the rebinding below really changes something.
        ASSERT_EQ(boundProvider(store, &context).second, static_cast<DWORD>(PROV_RSA_AES));
        DWORD size = 0;
        CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size);
        std::vector<unsigned char> buffer(size);
        ASSERT_TRUE(CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
        // The copy keeps pointing into buffer for its container name. Only the provider name and
        // type are replaced, and name lives until the call below has stored the property.
        CRYPT_KEY_PROV_INFO info = *reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        std::wstring name = older;
        info.pwszProvName = name.data();
        info.dwProvType = PROV_RSA_FULL;
        ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        CertFreeCertificateContext(context);
        CertCloseStore(store, 0);
    }

    // SHA-256 and SHA-512 are exactly the hashes that the rebound provider does not know.
    std::vector<SignatureItem> entries{entryOf(1, {digestOf(EVP_sha256(), message1)}),
                                       entryOf(2, {digestOf(EVP_sha512(), message2)})};
    CertificateManager::signWithCertificate(signer.thumbprint(), entries, 0);
    expectSignedBy(signer.key.get(), entries, 0);
    // The binding changes for the signature alone: the store keeps the provider it had.
    HCERTSTORE store = openUserStore(L"MY");
    // Checks the binding after signing, to show the manager restored nothing on the store's side
    // and altered nothing either.
    EXPECT_EQ(boundProvider(store), std::make_pair(older, static_cast<DWORD>(PROV_RSA_FULL)));
    CertCloseStore(store, 0);
}

TEST_F(CertificateManagerTest, ACertIdThatNamesNoCertificateRaisesTheStoreError)
{
    const Issued signer = TestPki::selfSigned(CertSpec::endEntity("SIGNATARIO"));
    importPfx(root.path(), signer);
    std::vector<SignatureItem> entries{entryOf(1, {digestOf(EVP_sha256(), message1)})};
    // Forty hexadecimal characters, the length of a SHA-1 thumbprint, that match no certificate in
    // the store.
    expectLibraryRaise([&] { CertificateManager::signWithCertificate(std::string(40, 'A'), entries, 0); },
                       "certificate.null", -10008);
    // The failure leaves the entry unsigned and the store with its one certificate.
    EXPECT_TRUE(entries.front().signatures.empty());
    EXPECT_EQ(CertificateManager::listCertificates()->size(), 1u);
}

TEST_F(CertificateManagerTest, ExportsTheCertificateWithItsKeyAndTellsWhetherTheChainWentWith)
{
    const Issued top = TestPki::selfSigned(CertSpec::authority("Raiz de Teste"));
    const Issued intermediate = TestPki::issue(CertSpec::authority("AC Intermediaria"), top);
    // Keys of their own: a key bound on import goes with every certificate that carries it.
    const Issued chained = TestPki::issue(CertSpec::endEntity("COM CADEIA"), intermediate, TestPki::newRsaKey());
    const Issued alone = TestPki::issue(CertSpec::endEntity("SEM CADEIA"), TestPki::selfSigned(CertSpec::authority("Outra")),
                                        TestPki::newRsaKey());
    // Only chained is imported with its intermediate and root. The issuer of alone, "Outra", never
    // reaches the store, so no chain can be built for it.
    importPfx(root.path(), chained, {intermediate, top});
    importPfx(root.path(), alone);

    // asked is the includeChain value handed in. included is the value the call must leave in it.
    // others is the number of extra certificates the PFX must hold.
    struct Case {
        const Issued& certificate;
        bool asked;
        bool included;
        std::size_t others;
    };
    // Chained and asked gives 2 others and true. Chained but not asked gives 0 and false. Alone
    // and asked is turned down to false with 0 others, because its chain is not in the store.
    for (const Case& c : {Case{chained, true, true, 2}, Case{chained, false, false, 0}, Case{alone, true, false, 0}}) {
        SCOPED_TRACE(c.certificate.thumbprint() + (c.asked ? " with chain" : " without chain"));
        // Passed by reference: the export rewrites it to tell whether the chain went in.
        bool includeChain = c.asked;
        const ByteBuffer pfx = CertificateManager::exportStoreCertificate(c.certificate.thumbprint(), "senha", includeChain);
        EXPECT_EQ(includeChain, c.included);
        const Pkcs12Content content = readPkcs12(bytesOf(pfx), "senha");
        ASSERT_TRUE(content.parsed);
        EXPECT_EQ(content.certificate, c.certificate.der());
        EXPECT_TRUE(content.keyMatchesCertificate);
        EXPECT_EQ(content.others.size(), c.others);
        // A wrong password must not open the PFX, which shows the export protected it with
        // "senha".
        EXPECT_FALSE(readPkcs12(bytesOf(pfx), "outra").parsed);
    }
}

// A key container of the software provider, made through the layer: its public key in DER.
Bytes makeContainer(const std::string& name, DWORD keySpec)
{
    HCRYPTPROV handle = 0;
    // EXPECT rather than ASSERT: the helper returns bytes, so it cannot use a fatal assertion.
    EXPECT_TRUE(CryptAcquireContextA(&handle, name.c_str(), "Microsoft Enhanced RSA and AES Cryptographic Provider",
                                     PROV_RSA_AES, CRYPT_NEWKEYSET));
    // keySpec chooses which key slot of the container genKey fills.
    auto provider = std::make_shared<Qeth::X509::UtilCryptHCryptProv>(handle, keySpec, true);
    Qeth::X509::UtilCrypt::genKey(provider, 2048, 0);
    return bytesOf(Qeth::X509::UtilCrypt::getPublicKey(provider));
}

TEST_F(CertificateManagerTest, SignsWithTheKeyOfAContainerOfTheDefaultProvider)
{
    const std::string keyId = "6A0B3C9E-1F2D-4E5A-8B7C-0D1E2F3A4B5C";
    // The key id also serves as the container's name. The key is made in the exchange slot, and
    // the last argument 1 of the signing call below asks for that slot.
    const KeyPtr exchange = publicKeyFromDer(makeContainer(keyId, AT_KEYEXCHANGE));
    for (const int inputType : {0, 1}) {
        std::vector<SignatureItem> entries{
            entryOf(1, {inputType == 0 ? digestOf(EVP_sha256(), message1) : message1, inputType == 0 ? digestOf(EVP_sha256(), message2) : message2}),
            entryOf(3, {inputType == 0 ? digestOf(EVP_md5(), message3) : message3})};
        // The marker of the token road is "dexon" alone: a DXSafe reader name signs here.
        CertificateManager::signWithKeyInfo(keyId, inputType, inputType == 0 ? "" : "Leitora DXSafe", "", 0, entries, 1);
        expectSignedBy(exchange.get(), entries, inputType);
    }
}

TEST_F(CertificateManagerTest, AMissingContainerAnswersThatThePrivateKeyIsNotFound)
{
    const std::string cspMessage = Qeth::X509::Messages::ACCESS_CRYPTOGRAPHIC_SERVICE.message;
    // Finds the raise by its text, so the expected position follows the manager's source.
    const int findPrivateKeyLine = raiseLine("error.what(), findPrivateKeyFunction");
    std::vector<SignatureItem> entries{entryOf(1, {digestOf(EVP_sha256(), message1)})};
    // No container named "nenhum" exists in the default provider.
    expectHostRaise([&] { CertificateManager::signWithKeyInfo("nenhum", 0, "", "", 0, entries, 1); }, managerFile,
                    {Errors::CERTIFICATE_FIND_PRIVATE_KEY, cspMessage, findPrivateKeyFunction, findPrivateKeyLine});
    // A card container "\\.\<reader>\<key>" in the request's provider.
    expectHostRaise([&] { CertificateManager::signWithKeyInfo("01", 0, "Leitora 1", "CSP Inexistente", 1, entries, 2); },
                    managerFile,
                    {Errors::CERTIFICATE_FIND_PRIVATE_KEY, cspMessage, findPrivateKeyFunction, findPrivateKeyLine});
    // Neither failure leaves a signature behind.
    EXPECT_TRUE(entries.front().signatures.empty());
}

// ---------------------------------------------------------------------------------------------
// The token family's road: its module through the module map, its PIN from the prompt.

namespace {

// The ScopedEnvironment members are set when the fixture is built, before SetUp runs. They are
// restored when it is destroyed, so every test of this fixture sees the scripted pinentry.
class DexonRoadTest : public CertificateManagerTest {
protected:
    void SetUp() override
    {
        CertificateManagerTest::SetUp();
        // Skipping in SetUp skips the test body as well.
        if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    }

    // Maps the token family's module path to a local module; false when the layer maps none.
    bool mapDexon(const std::string& localModule)
    {
        // Removes the earlier map so each call leaves one mapping. One test maps twice, first to
        // the pass-through module and then to SoftHSM2 directly.
        std::filesystem::remove(root.path() + "/modules.map");
        mapModule(root.path(), dexonModule, localModule);
        // The probe loads the token family's module path. It loads only if the layer redirects
        // that path to the mapped module, and it is freed at once.
        HMODULE probe = LoadLibraryExA(dexonModule.c_str(), nullptr, 0);
        if (probe == nullptr) return false;
        FreeLibrary(probe);
        return true;
    }

    // Treats the existence of the log file named through QETH_TEST_PINENTRY_LOG as the sign that a
    // prompt ran.
    bool prompted() const { return std::filesystem::exists(pinentryLog); }

    std::string pinentryCommands() const
    {
        std::ifstream in(pinentryLog);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Declared before pinentryLogging, which reads its c_str while being built. Members are built
    // in declaration order.
    const std::string pinentryLog = root.path() + "/pinentry.log";
    ScopedEnvironment pinentry{"QETH_PINENTRY", QETH_SCRIPTED_PINENTRY};
    ScopedEnvironment pinentryLogging{"QETH_TEST_PINENTRY_LOG", pinentryLog.c_str()};
    // The right PIN. One failure case overrides it with "0000", and others switch the mode from
    // "pin" to "cancel" or "empty".
    ScopedEnvironment pin{"QETH_TEST_PIN", SoftHsmToken::userPin};
    ScopedEnvironment mode{"QETH_TEST_PINENTRY", "pin"};
    // The pass-through module lists only initialised tokens, as a reader set of ready tokens does.
    ScopedEnvironment readyOnly{"QETH_PINPAD_INITIALISED_ONLY", "1"};
};

// A key id made by the host: a GUID text, kept on the token as those very characters.
const std::string guidKeyId = "0D5C4C1E-9A7B-4C3D-8E2F-1A2B3C4D5E6F";

// The uppercase hexadecimal of the text's characters. It is written to the token with the key, and
// one failure case sends it as the request's key id.
std::string hexOfText(const std::string& text) { return hexUpper(Bytes(text.begin(), text.end())); }

// The reason given when the probe shows no mapping took effect.
const char* const skipNoMap = "the platform layer maps no Windows module paths";

}  // namespace

TEST_F(DexonRoadTest, SignsWithTheTokenKeyAfterAskingForThePin)
{
    SoftHsmToken token;
    const KeyPtr key = TestPki::newRsaKey();
    // The key goes onto the token before mapping, so the probe runs against a token that already
    // holds it.
    token.writePrivateKey(key.get(), hexOfText(guidKeyId), guidKeyId);
    if (!mapDexon(QETH_PINPAD_MODULE)) GTEST_SKIP() << skipNoMap;

    for (const int inputType : {0, 1}) {
        std::vector<SignatureItem> entries{
            entryOf(1, {inputType == 0 ? digestOf(EVP_sha256(), message1) : message1,
                        inputType == 0 ? digestOf(EVP_sha256(), message2) : message2}),
            entryOf(0, {inputType == 0 ? digestOf(EVP_sha1(), message3) : message3})};
        // Provider, location and key specifier take no part on this road.
        CertificateManager::signWithKeyInfo(guidKeyId, inputType, "Leitora DeXoN 1", "ignorado", 1, entries, 2);
        expectSignedBy(key.get(), entries, inputType);
    }
    const std::string commands = pinentryCommands();
    // "%0A" is the escaped line break of the pinentry protocol. The description's second line
    // carries the reader name of the request.
    EXPECT_NE(commands.find("SETTITLE Pedido de Acesso (PIN)\n"), std::string::npos) << commands;
    EXPECT_NE(commands.find("SETDESC Digite o PIN para gerar a assinatura.%0AToken - Leitora DeXoN 1\n"),
              std::string::npos)
        << commands;
}

TEST_F(DexonRoadTest, PinAndTokenFailuresAnswerTheirErrors)
{
    SoftHsmToken token;
    token.writePrivateKey(TestPki::sharedKey().get(), hexOfText(guidKeyId), guidKeyId);
    if (!mapDexon(QETH_PINPAD_MODULE)) GTEST_SKIP() << skipNoMap;

    // variable and value are set for that case alone by the ScopedEnvironment in the loop.
    struct Case {
        const char* name;
        const char* variable;
        const char* value;
        std::string keyId;
        ExpectedRaise raise;
    };
    // Each case breaks one thing and names the function and raise text that must answer. The last
    // case sets an unrelated variable, so every case keeps the same shape.
    const Case cases[] = {
        {"wrong PIN", "QETH_TEST_PIN", "0000", guidKeyId,
         {Errors::EXTENSION_P11_PIN_INVALID, "", storeFunction + "openRwSessionAndLoginOnFirstActiveSlot",
          raiseLine("EXTENSION_P11_PIN_INVALID")}},
        {"cancelled prompt", "QETH_TEST_PINENTRY", "cancel", guidKeyId,
         {Errors::EXTENSION_OPERATION_CANCELED_BY_USER, "", "Qeth::Extension::promptUserToGetPIN",
          raiseLine("EXTENSION_OPERATION_CANCELED_BY_USER")}},
        {"empty PIN", "QETH_TEST_PINENTRY", "empty", guidKeyId,
         {Errors::EXTENSION_PIN_EMPTY, "", "Qeth::Extension::promptUserToGetPIN", raiseLine("EXTENSION_PIN_EMPTY")}},
        {"locked token", "QETH_PINPAD_LOGIN_RV", "0xA4", guidKeyId,
         {Errors::EXTENSION_P11_PIN_LOCKED, "", storeFunction + "openRwSessionAndLoginOnFirstActiveSlot",
          raiseLine("EXTENSION_P11_PIN_LOCKED")}},
        {"token removed while signing", "QETH_PINPAD_SIGN_RV", "0x32", guidKeyId,
         {Errors::EXTENSION_SIGN_CRYPTODEVICE_NOTFOUND, "", storeFunction + "signHash",
          raiseLine("raiseSignError(result, function")}},
        // The key id is never decoded from hexadecimal: its hexadecimal text names no key.
        {"key id as hexadecimal", "QETH_TEST_UNUSED", "", hexOfText(guidKeyId),
         {Errors::CERTIFICATE_FIND_PRIVATE_KEY, "", signWithKeyInfoFunction,
          raiseLine("raise(Errors::CERTIFICATE_FIND_PRIVATE_KEY, \"\", signWithKeyInfoFunction")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Scoped to the iteration, so no case's setting leaks into the next.
        ScopedEnvironment setting(c.variable, c.value);
        std::vector<SignatureItem> entries{entryOf(1, {digestOf(EVP_sha256(), message1)})};
        expectHostRaise([&] { CertificateManager::signWithKeyInfo(c.keyId, 0, "DEXON", "", 1, entries, 1); },
                        managerFile, c.raise);
        // The signature list may never have been filled, or it may have been sized with an empty
        // first signature. Either way no signature came out.
        EXPECT_TRUE(entries.front().signatures.empty() || entries.front().signatures.front().empty());
    }
}

TEST_F(DexonRoadTest, TheTokenIsCheckedBeforeThePinIsAskedFor)
{
    SoftHsmToken token;
    // No initialised token: the pass-through module leaves SoftHSM2's spare slot out.
    {
        TempDirectory empty;
        std::filesystem::create_directories(empty.path() + "/tokens");
        // A configuration whose token directory is empty, scoped to this block together with
        // SOFTHSM2_CONF.
        std::ofstream(empty.path() + "/softhsm2.conf")
            << "directories.tokendir = " << empty.path() << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
        ScopedEnvironment conf("SOFTHSM2_CONF", (empty.path() + "/softhsm2.conf").c_str());
        std::vector<SignatureItem> entries{entryOf(1, {digestOf(EVP_sha256(), message1)})};
        // Mapped only after SOFTHSM2_CONF is set, so the probe and the call below both see the
        // empty directory.
        if (!mapDexon(QETH_PINPAD_MODULE)) GTEST_SKIP() << skipNoMap;
        expectHostRaise([&] { CertificateManager::signWithKeyInfo(guidKeyId, 0, "dexon", "", 1, entries, 1); },
                        managerFile, {Errors::EXTENSION_CRYPTODEVICE_NOTFOUND, "", signWithKeyInfoFunction,
                                     raiseLine("EXTENSION_CRYPTODEVICE_NOTFOUND")});
        // The same token directory straight through SoftHSM2: its one slot holds a token that was
        // never initialised.
        ASSERT_TRUE(mapDexon(Qeth::Test::SoftHsmToken::modulePath));
        expectHostRaise([&] { CertificateManager::signWithKeyInfo(guidKeyId, 0, "dexon", "", 1, entries, 1); },
                        managerFile, {Errors::EXTENSION_CRYPTODEVICE_NOTINITIALIZED, "", signWithKeyInfoFunction,
                                     raiseLine("EXTENSION_CRYPTODEVICE_NOTINITIALIZED")});
    }
    // Adds a second token, so more than one ready token is present and the choice becomes
    // ambiguous.
    token.addToken("T2");
    ASSERT_TRUE(mapDexon(QETH_PINPAD_MODULE));
    std::vector<SignatureItem> entries{entryOf(1, {digestOf(EVP_sha256(), message1)})};
    expectHostRaise([&] { CertificateManager::signWithKeyInfo(guidKeyId, 0, "dexon", "", 1, entries, 1); },
                    managerFile, {Errors::EXTENSION_CRYPTDEVICE_MULTIPLE, "", signWithKeyInfoFunction,
                                 raiseLine("EXTENSION_CRYPTDEVICE_MULTIPLE")});
    // None of the three failures prompted, which shows the token checks run before the PIN is
    // asked for.
    EXPECT_FALSE(prompted());
}
