// The certificate manager's token helper against real SoftHSM2 tokens, directly and behind the
// pass-through PIN-pad module where a result cannot be produced for real, and its PIN prompt
// against a scripted pinentry.
#include "extension/host/ErrorDescriptor.h"
#include "extension/host/ExtensionException.h"
#include "extension/managers/StorePkcs11.h"

#include "BufferBytes.h"
#include "ExpectHostRaise.h"
#include "ModuleRegistration.h"
#include "ScopedEnvironment.h"
#include "tests/support/PinPadCallLog.h"
#include "SoftHsmToken.h"
#include "TempDirectory.h"
#include "TestPki.h"
#include "tests/support/HostTestEnvironment.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

using namespace Qeth::Test;
using Qeth::Base::ByteBuffer;
using Qeth::Extension::ExtensionException;
using Qeth::Extension::StorePkcs11;
namespace Errors = Qeth::Extension::Errors;

namespace {

// The pass-through PIN-pad module. Environment variables named QETH_PINPAD_* inject its results,
// and PinPadCallLog records the calls that go through it.
const char* const pinPad = QETH_PINPAD_MODULE;
// A library without C_GetFunctionList.
const char* const noPkcs11 = QETH_MARKER_MODULE;
// A module whose C_Initialize fails; it ends the process when anything else of it is called.
const char* const uninitialised = QETH_UNINITIALISED_MODULE;
// Initialised at namespace scope, so the three libraries are registered before any test body runs.
// LoadingAndInitialisationFailures shows an unregistered path is not loaded.
const bool registered = registerModulesForTheProgram({pinPad, noPkcs11, uninitialised});
// The expected function location of raises and log lines. The class sits in an anonymous
// namespace, so its qualified name carries that part.
const std::string prefix = "Qeth::Extension::`anonymous-namespace'::StorePkcs11::";

// Runs the call and checks the raise, raised in CertificateManager_Windows.cpp.
void expectRaise(const std::function<void()>& call, const ExpectedRaise& expected)
{
    // Besides the descriptor, the extra text and the function, the raise must come from this
    // source file.
    expectHostRaise(call, "CertificateManager_Windows.cpp", expected);
}

CK_ATTRIBUTE textAttribute(CK_ATTRIBUTE_TYPE type, const std::string& text)
{
    // Points into text's buffer without copying it, and counts no terminating NUL. The string must
    // outlive every use of the attribute. A temporary built from a literal lasts to the end of the
    // full expression that passes it to findObjects.
    return CK_ATTRIBUTE{type, const_cast<char*>(text.data()), text.size()};
}

class StorePkcs11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    }
    // The token first in the slot list: only initialised tokens are listed by the pass-through module.
    ScopedEnvironment readyOnly{"QETH_PINPAD_INITIALISED_ONLY", "1"};
};

// A store on the token's module, logged in with the user PIN.
struct LoggedIn {
    // Declared before store, so the token exists before the store loads the module and outlives
    // the store's release.
    SoftHsmToken token;
    StorePkcs11 store;
    // The default module is the pass-through one. Passing SoftHsmToken::modulePath goes to
    // SoftHSM2 directly.
    explicit LoggedIn(const char* module = pinPad) : store(module)
    {
        // Slots must be listed first. With no slot listed, the login raises and nothing is called
        // on the module.
        store.getSlotList();
        const std::string pin = SoftHsmToken::userPin;
        // Takes the PIN by pointer. Null asks the pad for a PIN typed on it.
        store.openRwSessionAndLoginOnFirstActiveSlot(&pin);
    }
};

}  // namespace

TEST_F(StorePkcs11Test, LoadingAndInitialisationFailures)
{
    TempDirectory temp;
    // A path that does not exist is reported as not found, with no extra text.
    expectRaise([&] { StorePkcs11 store(temp.path() + "/missing.so"); },
                {Errors::EXTENSION_P11_NOTFOUND, "", prefix + "StorePkcs11"});
    // A library that is not registered is not loaded at all.
    const std::string unregistered = temp.path() + "/libvendor.so";
    // A copy of a registered library at an unregistered path. The same bytes that give INITIALIZE
    // under their registered path give NOT FOUND here, so loading goes by the path.
    std::filesystem::copy_file(noPkcs11, unregistered);
    expectRaise([&] { StorePkcs11 store(unregistered); }, {Errors::EXTENSION_P11_NOTFOUND, "", prefix + "StorePkcs11"});
    // A library without C_GetFunctionList, and one whose C_GetFunctionList fails.
    expectRaise([] { StorePkcs11 store(noPkcs11); }, {Errors::EXTENSION_P11_INITIALIZE, "", prefix + "StorePkcs11"});
    {
        // An injected C_GetFunctionList failure is reported like a missing C_GetFunctionList.
        ScopedEnvironment failing("QETH_PINPAD_GETFUNCTIONLIST_RV", "5");
        expectRaise([] { StorePkcs11 store(pinPad); }, {Errors::EXTENSION_P11_INITIALIZE, "", prefix + "StorePkcs11"});
    }
    // A module whose C_Initialize fails is called no more, and the log names it and the result.
    const auto initializeFailed = [](const std::string& path, const std::string& result) {
        return prefix + "StorePkcs11: PKCS11 EXCEPTION: pkcs11.module.initialize.failed: " + path +
               ": C_Initialize answered " + result;
    };
    {
        LogCapture log;
        expectRaise([] { StorePkcs11 store(uninitialised); }, {Errors::EXTENSION_P11_INITIALIZE, "", prefix + "StorePkcs11"});
        // Only the first captured message is checked.
        EXPECT_EQ(log.messages().front(), initializeFailed(uninitialised, "CKR_DEVICE_ERROR (0x30)"));
    }
    // A second store on a module already initialised fails in C_Initialize without finalising
    // the module under the first: its session still works.
    SoftHsmToken token;
    // The first store stays alive while the second one fails.
    StorePkcs11 first(SoftHsmToken::modulePath);
    first.getSlotList();
    ASSERT_FALSE(first.getSlots().empty());
    LogCapture log;
    expectRaise([] { StorePkcs11 second(SoftHsmToken::modulePath); },
                {Errors::EXTENSION_P11_INITIALIZE, "", prefix + "StorePkcs11"});
    EXPECT_EQ(log.messages().front(),
              initializeFailed(SoftHsmToken::modulePath, "CKR_CRYPTOKI_ALREADY_INITIALIZED (0x191)"));
    // Listing the slots again through the first store shows its module was not finalised by the
    // second store's failure.
    first.getSlotList();
    EXPECT_FALSE(first.getSlots().empty());
}

TEST_F(StorePkcs11Test, SlotsAndTokenState)
{
    SoftHsmToken token;
    {
        // SoftHSM2 lists its spare, uninitialised slot beside the token.
        ScopedEnvironment all("QETH_PINPAD_INITIALISED_ONLY", nullptr);
        // Directly on SoftHSM2 with the variable unset, both the token and the spare slot are
        // listed.
        StorePkcs11 store(SoftHsmToken::modulePath);
        store.getSlotList();
        EXPECT_EQ(store.getSlots().size(), 2u);
    }
    StorePkcs11 store(pinPad);
    PinPadCallLog calls;
    // Before the slots are listed there is no first slot to ask about, nor to open a session on.
    EXPECT_FALSE(store.isTokenInitialized());
    expectRaise([&] { store.openRwSessionAndLoginOnFirstActiveSlot(nullptr); },
                {Errors::EXTENSION_P11_LOGIN, "OpenSession", prefix + "openRwSessionAndLoginOnFirstActiveSlot"});
    EXPECT_TRUE(calls.lines().empty());

    store.getSlotList();
    // Through the pass-through module, the one initialised token's slot.
    ASSERT_EQ(store.getSlots(), std::vector<CK_SLOT_ID>{token.slot()});
    EXPECT_TRUE(store.isTokenInitialized());
    // The check is one slot-info call and one token-info call.
    EXPECT_EQ(calls.lines(), (std::vector<std::string>{"C_GetSlotInfo -> 0", "C_GetTokenInfo -> 0"}));
    // Initialised means the user PIN is: the token's own initialisation is not enough.
    const std::pair<const char*, const char*> cases[] = {
        {"QETH_PINPAD_GETSLOTINFO_RV", "5"},
        {"QETH_PINPAD_GETTOKENINFO_RV", "5"},
        {"QETH_PINPAD_TOKEN_FLAGS_CLEAR", "0x8"},
    };
    // A failing slot-info call, a failing token-info call, or token flag 0x8 cleared each makes
    // the answer false.
    for (const auto& [variable, value] : cases) {
        ScopedEnvironment changed(variable, value);
        EXPECT_FALSE(store.isTokenInitialized()) << variable;
    }
    {
        // Clearing flag 0x400 alone leaves the answer true.
        ScopedEnvironment tokenOnly("QETH_PINPAD_TOKEN_FLAGS_CLEAR", "0x400");
        EXPECT_TRUE(store.isTokenInitialized());
    }
    // A slot list that cannot be read is empty, and so again nothing is asked.
    ScopedEnvironment failing("QETH_PINPAD_GETSLOTLIST_RV", "5");
    // A failing C_GetSlotList leaves the slot list empty rather than raising.
    store.getSlotList();
    EXPECT_TRUE(store.getSlots().empty());
    // Cleared, so the check that follows covers only the calls made after the failed listing.
    calls.clear();
    EXPECT_FALSE(store.isTokenInitialized());
    expectRaise([&] { store.openRwSessionAndLoginOnFirstActiveSlot(nullptr); },
                {Errors::EXTENSION_P11_LOGIN, "OpenSession", prefix + "openRwSessionAndLoginOnFirstActiveSlot"});
    EXPECT_TRUE(calls.lines().empty());
}

TEST_F(StorePkcs11Test, SessionsAreLoggedOutAndClosedBeforeTheModuleIsFinalised)
{
    SoftHsmToken token;
    const std::string right = SoftHsmToken::userPin;
    const std::string wrong = "0000";
    const std::string login = "C_Login -> 0";
    // The session-open line as the call log writes it, with the flags it records.
    const std::string open = "C_OpenSession flags=6 -> 0";
    PinPadCallLog calls;
    {
        // A read-write session, logged in; a second one replaces it after a logout and a close.
        StorePkcs11 store(pinPad);
        store.getSlotList();
        store.openRwSessionAndLoginOnFirstActiveSlot(&right);
        // The second login replaces the first session, so the log shows a logout and a close
        // between the two opens.
        store.openRwSessionAndLoginOnFirstActiveSlot(&right);
    }
    // On destruction the last session is logged out and closed, and C_Finalize comes last.
    EXPECT_EQ(calls.lines(), (std::vector<std::string>{open, login, "C_Logout -> 0", "C_CloseSession -> 0", open, login,
                                                       "C_Logout -> 0", "C_CloseSession -> 0", "C_Finalize -> 0"}));
    calls.clear();
    {
        // A failed login: closed without a logout.
        StorePkcs11 store(pinPad);
        store.getSlotList();
        // SoftHSM2 itself refuses the PIN through the pass-through module. No C_Logout is expected
        // afterwards, only the close and the finalise.
        expectRaise([&] { store.openRwSessionAndLoginOnFirstActiveSlot(&wrong); },
                    {Errors::EXTENSION_P11_PIN_INVALID, "", prefix + "openRwSessionAndLoginOnFirstActiveSlot"});
    }
    EXPECT_EQ(calls.lines(), (std::vector<std::string>{open, "C_Login -> " + std::to_string(CKR_PIN_INCORRECT),
                                                       "C_CloseSession -> 0", "C_Finalize -> 0"}));
}

TEST_F(StorePkcs11Test, LoginResultsMapToTheirKeys)
{
    SoftHsmToken token;
    const std::string function = prefix + "openRwSessionAndLoginOnFirstActiveSlot";
    const std::string right = SoftHsmToken::userPin;
    const std::string wrong = "0000";
    {
        StorePkcs11 store(pinPad);
        store.getSlotList();
        store.openRwSessionAndLoginOnFirstActiveSlot(&right);
        // A second login replaces the session: the old one is logged out and closed first.
        store.openRwSessionAndLoginOnFirstActiveSlot(&right);
        // The search after the replacement returns empty without raising, so the new session
        // works.
        EXPECT_EQ(store.findObjects("none").size(), 0u);
    }
    struct Case {
        const char* injected;
        const std::string* pin;
        const Qeth::Extension::ErrorDescriptor* descriptor;
        std::string extra;
    };
    // A null descriptor means the login is expected to succeed. " internal code=N" appears only
    // with the generic LOGIN descriptor.
    const Case cases[] = {
        {nullptr, &wrong, &Errors::EXTENSION_P11_PIN_INVALID, ""},
        // Without a PIN the pad logs in with the PIN typed on it; with none typed it answers
        // CKR_FUNCTION_CANCELED, which is no PIN result here.
        {nullptr, nullptr, &Errors::EXTENSION_P11_LOGIN, " internal code=80"},
        {"256", &wrong, nullptr, ""},
        {"161", &right, &Errors::EXTENSION_P11_PIN_INVALID, ""},
        {"164", &right, &Errors::EXTENSION_P11_PIN_LOCKED, ""},
        {"258", &right, &Errors::EXTENSION_P11_PIN_NOTINITIALIZED, ""},
        {"5", &right, &Errors::EXTENSION_P11_LOGIN, " internal code=5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.injected != nullptr ? c.injected : "real");
        // A null value leaves the variable unset, so the first two cases see SoftHSM2's real
        // answers.
        ScopedEnvironment login("QETH_PINPAD_LOGIN_RV", c.injected);
        // A fresh store per case, so no session carries over from one case to the next.
        StorePkcs11 store(pinPad);
        store.getSlotList();
        if (c.descriptor == nullptr) store.openRwSessionAndLoginOnFirstActiveSlot(c.pin);
        else expectRaise([&] { store.openRwSessionAndLoginOnFirstActiveSlot(c.pin); }, {*c.descriptor, c.extra, function});
    }
    // The PIN the pad reports as typed, used for the login with a null PIN.
    ScopedEnvironment typed("QETH_PINPAD_PIN", SoftHsmToken::userPin);
    StorePkcs11 store(pinPad);
    store.getSlotList();
    store.openRwSessionAndLoginOnFirstActiveSlot(nullptr);
    // Generating a key pair needs a logged-in session, so success shows the pad login took.
    EXPECT_EQ(store.generateKeyPair("pad", "pad", 1024).first != 0, true);
}

TEST_F(StorePkcs11Test, AFailedLogoutIsLoggedAndTheReleaseGoesOn)
{
    SoftHsmToken token;
    // Emplaced after the login, so it holds only what the release logs.
    std::optional<LogCapture> log;
    PinPadCallLog calls;
    {
        ScopedEnvironment failing("QETH_PINPAD_LOGOUT_RV", "5");
        StorePkcs11 store(pinPad);
        store.getSlotList();
        const std::string pin = SoftHsmToken::userPin;
        store.openRwSessionAndLoginOnFirstActiveSlot(&pin);
        log.emplace();
    }
    // The logout fails with 5, and the close and the finalise still follow.
    EXPECT_EQ(calls.lines(), (std::vector<std::string>{"C_OpenSession flags=6 -> 0", "C_Login -> 0", "C_Logout -> 5",
                                                       "C_CloseSession -> 0", "C_Finalize -> 0"}));
    const std::string location = prefix + "closeSession:";
    const std::vector<std::string> lines = log->messages();
    ASSERT_EQ(lines.size(), 1u);
    // The line begins with the closeSession location and also repeats it after ": EXCEPTION: ".
    EXPECT_EQ(lines[0].rfind(location, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(": EXCEPTION: " + location), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(Errors::EXTENSION_P11_INTERNAL_ERROR.description + " : Logout"), std::string::npos)
        << lines[0];
    // The session was closed and the module finalised: a new store initialises and logs in again.
    StorePkcs11 again(pinPad);
    again.getSlotList();
    const std::string pin = SoftHsmToken::userPin;
    again.openRwSessionAndLoginOnFirstActiveSlot(&pin);
}

TEST_F(StorePkcs11Test, GeneratedKeyPairSignsAndVerifiesWithOpenSsl)
{
    // Directly on SoftHSM2, without the pass-through module.
    LoggedIn token(SoftHsmToken::modulePath);
    const std::string id = "0f8a3c5e-1b2d-4e6f-8a9b-0c1d2e3f4a5b";
    const auto [publicKey, privateKey] = token.store.generateKeyPair(id, id, 2048);
    const ByteBuffer der = token.store.convertPubKeyToDerEncoded(publicKey);
    const unsigned char* in = der.data();
    std::shared_ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &in, der.size()), EVP_PKEY_free);
    ASSERT_TRUE(key);
    // The public key's DER is consumed to its last byte, with nothing trailing.
    EXPECT_EQ(in, der.data() + der.size());
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);

    // The private key is found by its identifier as sensitive and not extractable.
    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    const CK_BBOOL no = CK_FALSE;
    const CK_BBOOL yes = CK_TRUE;
    // A template of four attributes, with up to 5 results asked for, yields exactly the private
    // key.
    const std::vector<CK_OBJECT_HANDLE> found = token.store.findObjects(
        {textAttribute(CKA_ID, id), CK_ATTRIBUTE{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&privateClass), sizeof privateClass},
         CK_ATTRIBUTE{CKA_EXTRACTABLE, const_cast<CK_BBOOL*>(&no), 1}, CK_ATTRIBUTE{CKA_SENSITIVE, const_cast<CK_BBOOL*>(&yes), 1}},
        5);
    EXPECT_EQ(found, std::vector<CK_OBJECT_HANDLE>{privateKey});

    const Bytes data = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    // The hash type stays 1 for every digest, yet each signature verifies as that digest's. Their
    // lengths differ (16, 20, 32, 48 and 64 bytes), and the DigestInfo follows the length.
    for (const EVP_MD* md : {EVP_md5(), EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
        SCOPED_TRACE(EVP_MD_get0_name(md));
        const Bytes digest = digestOf(md, data);
        const Bytes signature = bytesOf(token.store.signHash(privateKey, buffer(digest), 1));
        // A 2048-bit modulus gives 256-byte signatures.
        EXPECT_EQ(signature.size(), 256u);
        EXPECT_TRUE(verifyRsaDigest(key.get(), md, digest, signature));
    }
    // Hash types 0 SHA-1, 1 SHA-256, 2 SHA-512, 3 MD5 hash the data before signing.
    const std::pair<int, const EVP_MD*> types[] = {{0, EVP_sha1()}, {1, EVP_sha256()}, {2, EVP_sha512()}, {3, EVP_md5()}};
    for (const auto& [type, md] : types) {
        // hashAndSign hashes the raw data itself, so the check digests the same data with the
        // paired algorithm.
        const Bytes signature = bytesOf(token.store.hashAndSign(privateKey, buffer(data), type));
        EXPECT_TRUE(verifyRsaDigest(key.get(), md, digestOf(md, data), signature)) << type;
    }
    // A 28-byte hash names no DigestInfo and is signed as it is.
    const Bytes sha224 = digestOf(EVP_sha224(), data);
    const Bytes signature = bytesOf(token.store.signHash(privateKey, buffer(sha224), 1));
    // Recovery gives back the bare 28 bytes, with no DigestInfo around them.
    EXPECT_EQ(recoverRsaSigned(key.get(), signature), sha224);
}

TEST_F(StorePkcs11Test, KeyGenerationFailuresMapToTheirKeys)
{
    const std::string function = prefix + "generateKeyPair";
    {
        SoftHsmToken token;
        StorePkcs11 store(pinPad);
        store.getSlotList();
        // Listed slots but no session: the store's own SESSION_NOTFOUND.
        expectRaise([&] { store.generateKeyPair("id", "label", 2048); },
                    {Errors::EXTENSION_P11_SESSION_NOTFOUND, "", function});
        // A session whose login failed: the token refuses private objects.
        const std::string wrong = "0000";
        expectRaise([&] { store.openRwSessionAndLoginOnFirstActiveSlot(&wrong); },
                    {Errors::EXTENSION_P11_PIN_INVALID, "", prefix + "openRwSessionAndLoginOnFirstActiveSlot"});
        // After a failed login the same call reports the key-generation variant instead.
        expectRaise([&] { store.generateKeyPair("id", "label", 2048); },
                    {Errors::EXTENSION_GENKEYPAIR_SESSION_NOTFOUND, "", function});
    }
    LoggedIn token;
    // SoftHSM2 answers CKR_GENERAL_ERROR for a modulus it cannot make.
    expectRaise([&] { token.store.generateKeyPair("id", "label", 100); },
                {Errors::EXTENSION_GENKEYPAIR, " internal code=5", function});
    const std::pair<const char*, const Qeth::Extension::ErrorDescriptor*> injected[] = {
        {"49", &Errors::EXTENSION_CRYPTODEVICE_MEMORY},
        {"50", &Errors::EXTENSION_GENKEYPAIR_CRYPTODEVICE_NOTFOUND},
        {"257", &Errors::EXTENSION_GENKEYPAIR_SESSION_NOTFOUND},
    };
    // Each injected result maps to its own descriptor, with no extra text.
    for (const auto& [result, descriptor] : injected) {
        ScopedEnvironment failing("QETH_PINPAD_GENERATEKEYPAIR_RV", result);
        expectRaise([&] { token.store.generateKeyPair("id", "label", 2048); }, {*descriptor, "", function});
    }
}

TEST_F(StorePkcs11Test, ObjectSearchRelabellingAndCertificates)
{
    LoggedIn token;
    StorePkcs11& store = token.store;
    const Issued root = TestPki::selfSigned(CertSpec::authority("Token Root"));
    const Issued leaf = TestPki::issue(CertSpec::endEntity("Token Leaf"), root);
    const Qeth::Extension::Certificado rootCert(root.der());
    const Qeth::Extension::Certificado leafCert(leaf.der());

    // An empty handle list holds no certificate.
    EXPECT_FALSE(store.objectsContainsCertificate({}));
    const auto [publicKey, privateKey] = store.generateKeyPair("shared", "first", 1024);
    std::vector<CK_OBJECT_HANDLE> keys = store.findObjects("shared");
    // Sorted, because the search order is not fixed.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<CK_OBJECT_HANDLE>{std::min(publicKey, privateKey), std::max(publicKey, privateKey)}));
    EXPECT_FALSE(store.objectsContainsCertificate(keys));

    // Relabelling both keys, then a certificate under the same identifier.
    store.changeObjectsLabel(keys, "renamed");
    const std::string renamed = "renamed";
    // Both keys carry the new label.
    EXPECT_EQ(store.findObjects({textAttribute(CKA_LABEL, renamed)}, 5).size(), 2u);
    store.addCertificate(leafCert, "shared", "leaf", true);
    // The certificate joins the two keys under the same identifier.
    const std::vector<CK_OBJECT_HANDLE> three = store.findObjects("shared");
    EXPECT_EQ(three.size(), 3u);
    EXPECT_TRUE(store.objectsContainsCertificate(three));
    // A fourth object with that identifier: the search by identifier still answers 3.
    store.addCertificate(rootCert, "shared", "root", false);
    // The search by identifier returns three of the four objects, while the template search below,
    // allowed 10 results, returns all four.
    EXPECT_EQ(store.findObjects("shared").size(), 3u);
    EXPECT_EQ(store.findObjects({textAttribute(CKA_ID, "shared")}, 10).size(), 4u);
    const Bytes serial = leafCert.obtemNumeroSerieDer();
    // The leaf was added with its serial number, and exactly one object carries that serial.
    EXPECT_EQ(store.findObjects({CK_ATTRIBUTE{CKA_SERIAL_NUMBER, const_cast<unsigned char*>(serial.data()),
                                              serial.size()}},
                                5)
                  .size(),
              1u);

    // Not created again when a certificate with that issuer and subject is there, whatever its
    // identifier or label; created when it is missing.
    store.addCertificateifNotExists(leafCert, "other", "other", true);
    EXPECT_TRUE(store.findObjects("other").empty());
    const Issued second = TestPki::issue(CertSpec::endEntity("Second Leaf"), root);
    store.addCertificateifNotExists(Qeth::Extension::Certificado(second.der()), "second", "second", false);
    const std::vector<CK_OBJECT_HANDLE> added = store.findObjects("second");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(store.objectsContainsCertificate(added));
    // The label search gives back the same single handle as the identifier search.
    EXPECT_TRUE(store.findObjects({textAttribute(CKA_LABEL, "second")}, 5) == added);
}

TEST_F(StorePkcs11Test, ObjectAndSigningFailuresMapToTheirKeys)
{
    {
        // A store with no session: the token refuses to create the certificate.
        const Issued issued = TestPki::selfSigned(CertSpec::endEntity("No Session"));
        const Qeth::Extension::Certificado certificate(issued.der());
        SoftHsmToken spare;
        StorePkcs11 idle(pinPad);
        // The token's answer when no session was ever opened: neither getSlotList nor a login ran
        // on this store.
        const std::string invalid = std::string(" internal code=") + std::to_string(CKR_SESSION_HANDLE_INVALID);
        expectRaise([&] { idle.addCertificate(certificate, "id", "label", true); },
                    {Errors::IMPORT_CERTIFICATE_DEVICE_FAIL, invalid, prefix + "addCertificate"});
    }
    LoggedIn token;
    StorePkcs11& store = token.store;
    // A handle the tests expect the token not to hold.
    const CK_OBJECT_HANDLE missing = 0xDEAD;
    const Bytes digest(32, 0x5A);
    const std::string internal = " internal code=";
    {
        ScopedEnvironment failing("QETH_PINPAD_FINDOBJECTSINIT_RV", "5");
        // The identifier form and the template form report a failing C_FindObjectsInit with
        // different extra texts.
        expectRaise([&] { store.findObjects("id"); },
                    {Errors::EXTENSION_P11_INTERNAL_ERROR, "Can't change label", prefix + "findObjects"});
        expectRaise([&] { store.findObjects({textAttribute(CKA_ID, "id")}, 1); },
                    {Errors::EXTENSION_P11_INTERNAL_ERROR, "FindObjectsInit", prefix + "findObjects"});
    }
    expectRaise([&] { store.changeObjectsLabel({missing}, "x"); },
                {Errors::EXTENSION_P11_INTERNAL_ERROR, "SetAttributeValue", prefix + "changeObjectsLabel"});
    expectRaise([&] { store.objectsContainsCertificate({missing}); },
                {Errors::EXTENSION_P11_INTERNAL_ERROR, "GetAttributeValue", prefix + "objectsContainsCertificate"});
    expectRaise([&] { store.convertPubKeyToDerEncoded(missing); },
                {Errors::EXTENSION_P11_INTERNAL_ERROR, "", prefix + "convertPubKeyToDerEncoded"});
    expectRaise([&] { store.signHash(missing, buffer(digest), 1); },
                {Errors::EXTENSION_SIGN, internal + std::to_string(CKR_OBJECT_HANDLE_INVALID), prefix + "signHash"});
    // A pair under "k" for the sign cases that follow.
    store.generateKeyPair("k", "k", 1024);
    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    const std::string keyId = "k";
    struct Case {
        const char* variable;
        const char* result;
        const Qeth::Extension::ErrorDescriptor& descriptor;
        std::string extra;
    };
    // The same injected 50 maps differently by call: generic with its code from C_SignInit,
    // CRYPTODEVICE_NOTFOUND from either C_Sign.
    const Case cases[] = {
        {"QETH_PINPAD_SIGNINIT_RV", "112", Errors::EXTENSION_SIGN_MECHANISM_NOTSUPPORTED, ""},
        {"QETH_PINPAD_SIGNINIT_RV", "50", Errors::EXTENSION_SIGN, internal + "50"},
        {"QETH_PINPAD_SIGN_RV", "112", Errors::EXTENSION_SIGN_MECHANISM_NOTSUPPORTED, ""},
        {"QETH_PINPAD_SIGN_RV", "50", Errors::EXTENSION_SIGN_CRYPTODEVICE_NOTFOUND, ""},
        {"QETH_PINPAD_SIGN_RV", "5", Errors::EXTENSION_SIGN, internal + "5"},
        // The second C_Sign, the one that fills the signature, maps its results the same way.
        {"QETH_PINPAD_SIGN_OUTPUT_RV", "112", Errors::EXTENSION_SIGN_MECHANISM_NOTSUPPORTED, ""},
        {"QETH_PINPAD_SIGN_OUTPUT_RV", "50", Errors::EXTENSION_SIGN_CRYPTODEVICE_NOTFOUND, ""},
        {"QETH_PINPAD_SIGN_OUTPUT_RV", "5", Errors::EXTENSION_SIGN, internal + "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.result);
        // A fresh session: an injected C_Sign failure leaves the token's own operation active.
        const std::string pin = SoftHsmToken::userPin;
        // A new login replaces the session, so any operation left active by the previous case is
        // gone.
        store.openRwSessionAndLoginOnFirstActiveSlot(&pin);
        // The key's handle is looked up again in each new session.
        const std::vector<CK_OBJECT_HANDLE> keys = store.findObjects(
            {textAttribute(CKA_ID, keyId),
             CK_ATTRIBUTE{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&privateClass), sizeof privateClass}},
            1);
        ASSERT_EQ(keys.size(), 1u);
        const CK_OBJECT_HANDLE privateKey = keys[0];
        // Set after the lookup, so only signHash meets the injected result.
        ScopedEnvironment failing(c.variable, c.result);
        expectRaise([&] { store.signHash(privateKey, buffer(digest), 1); }, {c.descriptor, c.extra, prefix + "signHash"});
    }

}

TEST_F(StorePkcs11Test, ObjectsCreatedStayOnTheTokenWithTheirAttributes)
{
    SoftHsmToken token;
    const std::string right = SoftHsmToken::userPin;
    const Issued root = TestPki::selfSigned(CertSpec::authority("Kept Root"));
    const Issued withSerial = TestPki::issue(CertSpec::endEntity("With Serial"), root);
    const Issued withoutSerial = TestPki::issue(CertSpec::endEntity("Without Serial"), root);
    const Issued missingWithSerial = TestPki::issue(CertSpec::endEntity("Missing With Serial"), root);
    const Issued missingWithoutSerial = TestPki::issue(CertSpec::endEntity("Missing Without Serial"), root);
    {
        StorePkcs11 store(pinPad);
        store.getSlotList();
        store.openRwSessionAndLoginOnFirstActiveSlot(&right);
        store.generateKeyPair("pair", "pair", 1024);
        store.addCertificate(Qeth::Extension::Certificado(withSerial.der()), "a", "a", true);
        store.addCertificate(Qeth::Extension::Certificado(withoutSerial.der()), "b", "b", false);
        store.addCertificateifNotExists(Qeth::Extension::Certificado(missingWithSerial.der()), "c", "c", true);
        store.addCertificateifNotExists(Qeth::Extension::Certificado(missingWithoutSerial.der()), "d", "d", false);
    }
    // Read back in a new session of a new store: only token objects are still there.
    StorePkcs11 store(pinPad);
    store.getSlotList();
    store.openRwSessionAndLoginOnFirstActiveSlot(&right);
    const CK_BBOOL yes = CK_TRUE;
    const CK_BBOOL no = CK_FALSE;
    // Both lambdas point at the variables passed in, so yes, no and the class constants must
    // outlive the searches.
    const auto flag = [](CK_ATTRIBUTE_TYPE type, const CK_BBOOL& value) {
        return CK_ATTRIBUTE{type, const_cast<CK_BBOOL*>(&value), sizeof value};
    };
    const auto classOf = [](const CK_OBJECT_CLASS& objectClass) {
        return CK_ATTRIBUTE{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&objectClass), sizeof objectClass};
    };
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    // The public key is a token object, and the private key is a private token object.
    EXPECT_EQ(store.findObjects({textAttribute(CKA_ID, "pair"), classOf(publicClass), flag(CKA_TOKEN, yes)}, 5).size(),
              1u);
    EXPECT_EQ(store.findObjects({textAttribute(CKA_ID, "pair"), classOf(privateClass), flag(CKA_TOKEN, yes),
                                 flag(CKA_PRIVATE, yes)},
                                5)
                  .size(),
              1u);
    // Every certificate is a public token object, whichever way it was added; the serial number
    // is there only where it was asked for (a certificate object without one has it empty).
    const std::pair<const Issued*, bool> certificates[] = {
        {&withSerial, true}, {&withoutSerial, false}, {&missingWithSerial, true}, {&missingWithoutSerial, false}};
    for (const auto& [issued, serialAsked] : certificates) {
        const Qeth::Extension::Certificado certificate(issued->der());
        SCOPED_TRACE(certificate.obtemDer().size());
        const Bytes value = issued->der();
        const Bytes serial = certificate.obtemNumeroSerieDer();
        const CK_ATTRIBUTE byValue{CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()};
        // Each certificate is found by its value as a public token object, whether added directly
        // or through the if-missing path.
        EXPECT_EQ(store.findObjects({byValue, classOf(certificateClass), flag(CKA_TOKEN, yes), flag(CKA_PRIVATE, no)}, 5)
                      .size(),
                  1u);
        const CK_ATTRIBUTE bySerial{CKA_SERIAL_NUMBER, const_cast<unsigned char*>(serial.data()), serial.size()};
        // Matched by its real serial number only where the serial was asked for.
        EXPECT_EQ(store.findObjects({byValue, bySerial}, 5).size(), serialAsked ? 1u : 0u);
        const CK_ATTRIBUTE emptySerial{CKA_SERIAL_NUMBER, nullptr, 0};
        // An empty serial attribute matches the certificates stored without one.
        EXPECT_EQ(store.findObjects({byValue, emptySerial}, 5).size(), serialAsked ? 0u : 1u);
    }
}

class PinPrompt : public StorePkcs11Test {
protected:
    TempDirectory temp;
    ScopedEnvironment program{"QETH_PINENTRY", QETH_SCRIPTED_PINENTRY};
    // Declared before log, so the path exists when log's initialiser takes c_str().
    std::string logPath = temp.path() + "/pinentry.log";
    ScopedEnvironment log{"QETH_TEST_PINENTRY_LOG", logPath.c_str()};
};

TEST_F(PinPrompt, PinEnteredLogsInAndOtherAnswersRaise)
{
    SoftHsmToken token;
    {
        ScopedEnvironment pin("QETH_TEST_PIN", SoftHsmToken::userPin);
        // The PIN comes back from the scripted pinentry and then logs in through the pass-through
        // module.
        const std::string entered = Qeth::Extension::promptUserToGetPIN(
            "Pedido de Acesso (PIN)", "Digite o PIN para gerar a assinatura.", "Token - Leitor 0");
        EXPECT_EQ(entered, SoftHsmToken::userPin);
        StorePkcs11 store(pinPad);
        store.getSlotList();
        store.openRwSessionAndLoginOnFirstActiveSlot(&entered);
    }
    std::ifstream in(logPath);
    std::stringstream shown;
    shown << in.rdbuf();
    // The whole dialogue is compared, in the order the prompt sends it.
    EXPECT_EQ(shown.str(), "SETTITLE Pedido de Acesso (PIN)\nSETDESC Digite o PIN para gerar a assinatura.%0AToken - "
                           "Leitor 0\nSETPROMPT PIN:\nGETPIN\nBYE\n");

    const std::string function = "Qeth::Extension::promptUserToGetPIN";
    // A cancel is reported as the user's cancellation. An empty answer and a failed pinentry both
    // count as an empty PIN.
    const std::pair<const char*, const Qeth::Extension::ErrorDescriptor*> cases[] = {
        {"cancel", &Errors::EXTENSION_OPERATION_CANCELED_BY_USER},
        {"empty", &Errors::EXTENSION_PIN_EMPTY},
        {"fail", &Errors::EXTENSION_PIN_EMPTY},
    };
    for (const auto& [mode, descriptor] : cases) {
        SCOPED_TRACE(mode);
        ScopedEnvironment answer("QETH_TEST_PINENTRY", mode);
        expectRaise([] { Qeth::Extension::promptUserToGetPIN("c", "m", "u"); }, {*descriptor, "", function});
    }
    // The PIN never reaches the log.
    for (const std::string& line : LogCapture().lines()) EXPECT_EQ(line.find(SoftHsmToken::userPin), std::string::npos);
}

namespace {

// p11-kit's proxy names several modules (for root, those of p11-kit's system files): the token
// helper takes the first that shows a token, SoftHSM2's, not OpenSC's without a reader before it.
TEST_F(StorePkcs11Test, OnP11KitsProxyTheFirstModuleThatShowsATokenIsUsed)
{
    // The proxy's directory comes from the build. The test is skipped where the proxy is not
    // installed.
    const std::string proxy = std::string(QETH_P11KIT_LIBDIR_FOR_TEST) + "/p11-kit-proxy.so";
    if (!std::filesystem::exists(proxy)) GTEST_SKIP() << proxy << " is not installed";
    SoftHsmToken token;
    StorePkcs11 store(proxy);
    store.getSlotList();
    ASSERT_FALSE(store.getSlots().empty());
    // The SoftHSM2 token's slot identifier is expected among the slots the proxy lists.
    EXPECT_NE(std::find(store.getSlots().begin(), store.getSlots().end(), token.slot()), store.getSlots().end());
}

}  // namespace
