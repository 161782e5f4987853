// The PKCS#11 module client against real SoftHSM2 tokens, directly and behind the PIN-pad module.
#include "extension/host/ErrorDescriptor.h"
#include "extension/host/ExtensionException.h"
#include "extension/managers/Pkcs11Module_v2.h"

#include "ExpectHostRaise.h"
#include "ModuleRegistration.h"
#include "PinPadCallLog.h"
#include "ScopedEnvironment.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TokenProbe.h"
#include "tests/support/HostTestEnvironment.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

using namespace Qeth::Test;
using Qeth::Extension::ExtensionException;
using Qeth::Extension::Pkcs11Session;
namespace Errors = Qeth::Extension::Errors;

namespace {

const char* const pinPad = QETH_PINPAD_MODULE;
// A library without C_GetFunctionList.
const char* const noPkcs11 = QETH_MARKER_MODULE;
// A module whose C_Initialize fails.
const char* const uninitialised = QETH_UNINITIALISED_MODULE;
// Evaluated during static initialisation, so the three test modules are registered before any test
// constructs a Pkcs11Module from them.
const bool registered = registerModulesForTheProgram({pinPad, noPkcs11, uninitialised});

// Runs the call and checks the raise, raised in Pkcs11Module_v2.cpp.
void expectRaise(const std::function<void()>& call, const ExpectedRaise& expected)
{
    // Every expected raise comes from Pkcs11Module_v2.cpp, so only the error key, the detail text
    // and the raising function vary between calls.
    expectHostRaise(call, "Pkcs11Module_v2.cpp", expected);
}

// Turns a braced list such as {0x01, 0x00} into a byte vector, which is the form CKA_ID values
// take in the module's search calls.
std::vector<unsigned char> bytes(std::initializer_list<unsigned char> list) { return list; }

class Pkcs11ModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp stops the test body from running, so no token is created when SoftHSM2
        // is absent.
        if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    }
};

// A token holding an RSA key and its certificate under CKA_ID 01.
struct SignerToken {
    SoftHsmToken token;
    // Members initialise in declaration order: the token comes first, and the key must exist
    // before the certificate below is signed with it.
    KeyPtr key = TestPki::sharedKey();
    Issued certificate = TestPki::selfSigned(CertSpec::endEntity("SIGNER"), key);
    SignerToken()
    {
        // The key and the certificate share the ID "01", which is what findPrivateKeyById and
        // hasCertificateWithId search for with bytes({0x01}).
        token.writePrivateKey(key.get(), "01", "signer");
        token.writeCertificate(certificate.der(), "01", "signer");
    }
};

// The PIN-pad module, logged in on the token with the PIN typed on the pad.
struct PadSession {
    // Declared before module and session, so QETH_PINPAD_PIN is set before the login runs and is
    // removed only after the session and then the module are destroyed.
    ScopedEnvironment pin;
    std::shared_ptr<Pkcs11Module> module = std::make_shared<Pkcs11Module>(pinPad);
    // The session holds the login; resetting it before the module is what makes the logout and
    // close happen while the module is still loaded.
    std::shared_ptr<Pkcs11Session> session;
    explicit PadSession(CK_SLOT_ID slot, const char* typed = SoftHsmToken::userPin)
        : pin("QETH_PINPAD_PIN", typed), session(module->openReadSessionAndLoginOnActiveSlot(slot))
    {
    }
};

}  // namespace

// Each case builds a module that fails to load and expects no exception, only a "not loaded" state
// and exactly two log lines.
TEST_F(Pkcs11ModuleTest, ModulesThatDoNotLoadLeaveTwoLogLinesAndNoException)
{
    struct Case {
        std::string path;
        const char* injectedVariable;
        const char* injectedValue;
        std::string secondLine;
    };
    const std::string missing = "/nonexistent/libnothing.so";
    // A library that is there but not registered.
    TempDirectory temp;
    // A copy of the marker library under a new name: the file exists, but the registration check
    // refuses it because its path was never registered.
    const std::string unregistered = temp.path() + "/libvendor.so";
    std::filesystem::copy_file(noPkcs11, unregistered);
    // Shared prefix of the three C_Initialize failure lines; each case appends the result as a
    // name with its hex value, or as bare hex when the value has no name.
    const std::string initializeFailed = "PKCS11 EXCEPTION: pkcs11.module.initialize.failed: " + std::string(uninitialised) +
                                         ": C_Initialize answered ";
    const Case cases[] = {
        {missing, nullptr, nullptr, "PKCS11 EXCEPTION: pkcs11.module.not.found: dlopen: 2 " + missing},
        {noPkcs11, nullptr, nullptr,
         "PKCS11 EXCEPTION: pkcs11.module.not.found: " + std::string(noPkcs11) + " has no C_GetFunctionList"},
        {unregistered, nullptr, nullptr,
         "PKCS11 EXCEPTION: pkcs11.module.refused: " + unregistered + ": " + unregistered +
             " is not a registered module (no p11-kit module file nor table of the user names it)"},
        {pinPad, "QETH_PINPAD_GETFUNCTIONLIST_RV", "6", "PKCS11 EXCEPTION: pGetFunctionList(&p11) != CKR_OK"},
        // A module whose C_Initialize fails, named with its result: any later call would end the test.
        {uninitialised, nullptr, nullptr, initializeFailed + "CKR_DEVICE_ERROR (0x30)"},
        {uninitialised, "QETH_UNINITIALISED_RV", "0x5", initializeFailed + "CKR_GENERAL_ERROR (0x5)"},
        {uninitialised, "QETH_UNINITIALISED_RV", "0x80000001", initializeFailed + "0x80000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secondLine);
        // Each case's injected variable lives only for its own iteration, so a later case never
        // sees an earlier case's injection.
        std::optional<ScopedEnvironment> injected;
        if (c.injectedVariable != nullptr) injected.emplace(c.injectedVariable, c.injectedValue);
        // Created before the module so the constructor's log lines are captured.
        LogCapture log;
        {
            // The inner scope destroys the module before the log is read, so any lines written on
            // destruction would also count against the expected two.
            const auto module = std::make_shared<Pkcs11Module>(c.path);
            EXPECT_FALSE(module->isLoaded());
            EXPECT_EQ(module->getPath(), c.path);
        }
        const std::vector<std::string> lines = log.messages();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Pkcs11Module::Pkcs11Module: Initializing PKCS#11 module at: " + c.path);
        EXPECT_EQ(lines[1], "Pkcs11Module::Pkcs11Module: " + c.secondLine);
    }
}

// An unloaded module must answer its listing calls with empty results and raise
// EXTENSION_P11_NOTFOUND from every call that would need the function list.
TEST_F(Pkcs11ModuleTest, AModuleThatDidNotLoadIsNeverCalledInto)
{
    SignerToken signer;
    // A library that is not there, one whose function list cannot be had, and one whose
    // C_Initialize fails (which ends the process when anything else of it is called).
    ScopedEnvironment noList("QETH_PINPAD_GETFUNCTIONLIST_RV", "6");
    // One path per way of failing to load: missing file, failing C_GetFunctionList (through the
    // variable above), and failing C_Initialize.
    for (const std::string path : {"/nonexistent/libnothing.so", pinPad, uninitialised}) {
        SCOPED_TRACE(path);
        const auto module = std::make_shared<Pkcs11Module>(path);
        ASSERT_FALSE(module->isLoaded());
        // Called only to show that it returns without raising; the slot list stays empty
        // afterwards.
        module->getSlotList();
        EXPECT_TRUE(module->getSlots().empty());
        EXPECT_TRUE(module->listCertificateObjects().empty());
        // Slot and object handles of 1 are arbitrary, because nothing reaches the library.
        const Pkcs11CertificateObject object = module->readCertificateObject(1, 1);
        EXPECT_TRUE(object.id.empty() && object.subject.empty() && object.value.empty());
        const auto notFound = [](const char* function) {
            return ExpectedRaise{Errors::EXTENSION_P11_NOTFOUND, "", function};
        };
        const CK_SLOT_ID slot = signer.token.slot();
        expectRaise([&] { module->holdsBlankToken(slot); }, notFound("Pkcs11Module::holdsBlankToken"));
        expectRaise([&] { module->openReadSession(slot); }, notFound("Pkcs11Module::openReadSession"));
        expectRaise([&] { module->openReadSessionAndLoginOnActiveSlot(slot); },
                    notFound("Pkcs11Module::openReadSessionAndLoginOnActiveSlot"));
        expectRaise([&] { module->login(1, false); }, notFound("Pkcs11Module::login"));
        // Both lookups run through findObjects, which is the function named in the raise rather
        // than the public method.
        expectRaise([&] { module->hasCertificateWithId(bytes({0x01}), nullptr); }, notFound("Pkcs11Module::findObjects"));
        expectRaise([&] { module->findPrivateKeyById(bytes({0x01}), nullptr); }, notFound("Pkcs11Module::findObjects"));
        expectRaise([&] { module->signHash(1, 1, Bytes(32, 0x5A)); }, notFound("Pkcs11Module::signHash"));
    }
}

// The module must accept CKR_CRYPTOKI_ALREADY_INITIALIZED from C_Initialize and go on to work
// normally.
TEST_F(Pkcs11ModuleTest, AModuleThatAnotherPartOfTheProcessInitialisedIsUsed)
{
    SignerToken signer;
    // SoftHSM2 held initialised by another user of the process: its C_Initialize answers
    // CKR_CRYPTOKI_ALREADY_INITIALIZED, which leaves it usable.
    TokenProbe elsewhere(SoftHsmToken::modulePath, signer.token.slot());
    // Confirms that the probe, not an earlier user, did the initialisation, so the module below
    // really meets the already-initialised answer.
    ASSERT_TRUE(elsewhere.initialisedHere());
    const auto module = std::make_shared<Pkcs11Module>(SoftHsmToken::modulePath);
    ASSERT_TRUE(module->isLoaded());
    // The session is opened inline and passed straight to the search; finding ID 01 proves the
    // function list is usable.
    EXPECT_TRUE(module->hasCertificateWithId(bytes({0x01}), module->openReadSession(signer.token.slot())));
}

TEST_F(Pkcs11ModuleTest, SlotsSessionsAndObjectSearchOnTheToken)
{
    SignerToken signer;
    const Issued authority = TestPki::selfSigned(CertSpec::authority("AUTHORITY"));
    // A second certificate under ID "02" shows that the search matches on the ID and does not just
    // return the first certificate.
    signer.token.writeCertificate(authority.der(), "02", "authority");

    const auto module = std::make_shared<Pkcs11Module>(SoftHsmToken::modulePath);
    ASSERT_TRUE(module->isLoaded());
    // Fills the cached slot list that getSlots returns; before this call getSlots is empty, as the
    // unloaded-module test shows.
    module->getSlotList();
    // The token, and SoftHSM2's spare slot whose token is not initialised.
    ASSERT_EQ(module->getSlots().size(), 2u);
    EXPECT_NE(std::find(module->getSlots().begin(), module->getSlots().end(), signer.token.slot()),
              module->getSlots().end());

    const auto session = module->openReadSession(signer.token.slot());
    EXPECT_TRUE(session->open);
    EXPECT_FALSE(session->loggedIn);
    EXPECT_TRUE(module->hasCertificateWithId(bytes({0x01}), session));
    EXPECT_TRUE(module->hasCertificateWithId(bytes({0x02}), session));
    // ID matching is exact on the whole byte string: {0x01, 0x00} is not {0x01}, even though its
    // first byte matches.
    EXPECT_FALSE(module->hasCertificateWithId(bytes({0x01, 0x00}), session));
    EXPECT_FALSE(module->hasCertificateWithId(bytes({0x03}), session));
    // Private keys stay hidden until the user logs in.
    EXPECT_TRUE(module->findPrivateKeyById(bytes({0x01}), session).empty());

    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    std::vector<unsigned char> id = {0x01};
    std::vector<CK_ATTRIBUTE> objectTemplate = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                                {CKA_ID, id.data(), id.size()}};
    // The third argument caps how many handles are returned; 10 is far above the single
    // certificate with ID 01.
    const auto found = module->findObjects(session, objectTemplate, 10);
    ASSERT_EQ(found.size(), 1u);
    // Reads CKA_ID, CKA_SUBJECT and CKA_VALUE of the handle into the object's id, subject and
    // value fields.
    const Pkcs11CertificateObject object = module->readCertificateObject(session->handle, found[0]);
    EXPECT_EQ(object.id, id);
    EXPECT_EQ(object.value, signer.certificate.der());
    unsigned char* subject = nullptr;
    // With a null output pointer, i2d_X509_NAME allocates the DER buffer itself; it is released
    // with OPENSSL_free below.
    const int subjectLength = i2d_X509_NAME(X509_get_subject_name(signer.certificate.certificate.get()), &subject);
    EXPECT_EQ(object.subject, std::vector<unsigned char>(subject, subject + subjectLength));
    OPENSSL_free(subject);
}

TEST_F(Pkcs11ModuleTest, ListingKeepsTheFirstFiftyCertificatesOfASlot)
{
    SoftHsmToken token;
    std::vector<std::vector<unsigned char>> written;
    // Sixty certificates, ten more than the listing keeps, so the cap becomes visible.
    for (int i = 0; i < 60; ++i) {
        const Issued issued = TestPki::selfSigned(CertSpec::endEntity("HOLDER " + std::to_string(i)));
        char id[8];
        // IDs run from "10" (i = 0, 0 + 16) to "4B" (i = 59, 75), always two hex digits and all
        // different.
        std::snprintf(id, sizeof id, "%02X", i + 16);
        token.writeCertificate(issued.der(), id, "holder");
        written.push_back(issued.der());
    }
    ScopedEnvironment readyOnly("QETH_PINPAD_INITIALISED_ONLY", "1");
    const auto module = std::make_shared<Pkcs11Module>(pinPad);
    ASSERT_TRUE(module->isLoaded());
    const std::vector<Pkcs11CertificateObject> listed = module->listCertificateObjects();
    // Only 50 of the 60 are listed; the test does not depend on which 50.
    ASSERT_EQ(listed.size(), 50u);
    // Collecting the values in a set shows that the 50 listed objects are all distinct, not one
    // certificate repeated.
    std::set<std::vector<unsigned char>> values;
    for (const Pkcs11CertificateObject& object : listed) {
        EXPECT_NE(std::find(written.begin(), written.end(), object.value), written.end());
        values.insert(object.value);
    }
    EXPECT_EQ(values.size(), 50u);
}

TEST_F(Pkcs11ModuleTest, ListingLeavesOutCertificatesWithoutId)
{
    SoftHsmToken token;
    const Issued withoutId = TestPki::selfSigned(CertSpec::endEntity("NO ID"));
    const Issued first = TestPki::selfSigned(CertSpec::endEntity("FIRST"));
    const Issued second = TestPki::selfSigned(CertSpec::endEntity("SECOND"));
    token.writeCertificate(first.der(), "10", "first");
    // Written between two certificates that have IDs, so the listing must skip it and keep going
    // rather than stop at it.
    token.writeCertificate(withoutId.der(), "", "no id");
    token.writeCertificate(second.der(), "11", "second");
    ScopedEnvironment readyOnly("QETH_PINPAD_INITIALISED_ONLY", "1");
    const auto module = std::make_shared<Pkcs11Module>(pinPad);
    std::set<std::vector<unsigned char>> values;
    for (const Pkcs11CertificateObject& object : module->listCertificateObjects()) values.insert(object.value);
    EXPECT_EQ(values, (std::set<std::vector<unsigned char>>{first.der(), second.der()}));
}

TEST_F(Pkcs11ModuleTest, ListingLeavesOutABlankTokenAndEndsAtAnyOtherSlotThatCannotBeOpened)
{
    SignerToken signer;
    const auto softHsm = std::make_shared<Pkcs11Module>(SoftHsmToken::modulePath);
    softHsm->getSlotList();
    // Of the two SoftHSM2 slots, this keeps the one that is not the test token, which is the spare
    // slot whose token is blank.
    CK_SLOT_ID spare = 0;
    for (const CK_SLOT_ID slot : softHsm->getSlots())
        if (slot != signer.token.slot()) spare = slot;
    // holdsBlankToken tells the spare slot apart from the initialised one; the listing below
    // relies on this to skip the spare slot.
    EXPECT_TRUE(softHsm->holdsBlankToken(spare));
    EXPECT_FALSE(softHsm->holdsBlankToken(signer.token.slot()));
    // SoftHSM2 answers CKR_TOKEN_NOT_RECOGNIZED for a session on its spare slot's blank token.
    expectRaise([&] { softHsm->openReadSession(spare); },
                {Errors::EXTENSION_P11_LOGIN, "OpenSession", "Pkcs11Module::openReadSession"});
    expectRaise([&] { softHsm->openReadSessionAndLoginOnActiveSlot(spare); },
                {Errors::EXTENSION_P11_LOGIN, "OpenSession", "Pkcs11Module::openReadSessionAndLoginOnActiveSlot"});

    // Listed beside the spare slot, whose blank token gets no session: one session, the token's.
    PinPadCallLog calls;
    // The module is a temporary; the listing opens and closes its own sessions before the call
    // returns.
    const auto listed = std::make_shared<Pkcs11Module>(pinPad)->listCertificateObjects();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].value, signer.certificate.der());
    std::vector<std::string> sessions;
    // rfind with position 0 matches only lines that begin with "C_OpenSession".
    for (const std::string& line : calls.lines())
        if (line.rfind("C_OpenSession", 0) == 0) sessions.push_back(line);
    // A single successful C_OpenSession shows that the blank token was skipped without a session
    // being attempted.
    EXPECT_EQ(sessions, (std::vector<std::string>{"C_OpenSession flags=4 -> 0"}));

    // Any other slot whose session cannot be opened ends the listing: one whose session fails
    // (CKR_DEVICE_ERROR), and the spare slot when the token's facts cannot be read.
    for (const char* variable : {"QETH_PINPAD_OPENSESSION_RV", "QETH_PINPAD_GETTOKENINFO_RV"}) {
        SCOPED_TRACE(variable);
        // Either failure is injected as "0x30", and either one makes the listing raise from
        // openReadSession instead of skipping the slot.
        ScopedEnvironment failing(variable, "0x30");
        const auto module = std::make_shared<Pkcs11Module>(pinPad);
        expectRaise([&] { module->listCertificateObjects(); },
                    {Errors::EXTENSION_P11_LOGIN, "OpenSession", "Pkcs11Module::openReadSession"});
    }
}

TEST_F(Pkcs11ModuleTest, ATokenWithoutAPinPadAsksForAPinThatCannotBeCollected)
{
    SignerToken signer;
    const auto module = std::make_shared<Pkcs11Module>(SoftHsmToken::modulePath);
    // The SoftHSM2 token has no PIN pad, so login falls back to asking for the PIN on the
    // computer, which raises EXTENSION_NOT_IMPLEMENTED.
    expectRaise([&] { module->openReadSessionAndLoginOnActiveSlot(signer.token.slot()); },
                {Errors::EXTENSION_NOT_IMPLEMENTED, "prompt_user_pin", "Pkcs11Module::prompt_user_pin"});
}

TEST_F(Pkcs11ModuleTest, LoginOnThePinPad)
{
    SignerToken signer;
    {
        // The right PIN; a second login of the application is already done and counts as success.
        PadSession pad(signer.token.slot());
        // Logged in with the right PIN, so the private key under ID 01 becomes visible, while ID
        // 02 has only a certificate and yields no key.
        EXPECT_TRUE(pad.session->loggedIn);
        EXPECT_EQ(pad.module->findPrivateKeyById(bytes({0x01}), pad.session).size(), 1u);
        EXPECT_TRUE(pad.module->findPrivateKeyById(bytes({0x02}), pad.session).empty());
        // Reuses the same module and slot while the first login is still active, which is where
        // the token reports that the user is already logged in.
        const auto second = pad.module->openReadSessionAndLoginOnActiveSlot(signer.token.slot());
        EXPECT_TRUE(second->loggedIn);
    }
    {
        // A wrong PIN is SoftHSM2's CKR_PIN_INCORRECT; no PIN reaches the log.
        LogCapture log;
        // The PadSession is built inside the call so that its constructor's login failure is what
        // gets caught and checked.
        expectRaise([&] { PadSession pad(signer.token.slot(), "987654"); },
                    {Errors::EXTENSION_P11_PIN_INVALID, "", "Pkcs11Module::login"});
        // Scans every captured line for the wrong PIN's digits.
        for (const std::string& line : log.lines()) EXPECT_EQ(line.find("987654"), std::string::npos) << line;
    }
}

TEST_F(Pkcs11ModuleTest, TheTokenFlagsDecideWhetherToLogIn)
{
    SignerToken signer;
    // Any C_Login would fail here: a token that needs no login is used without one.
    ScopedEnvironment refused("QETH_PINPAD_LOGIN_RV", "0x5");
    {
        ScopedEnvironment noLogin("QETH_PINPAD_NO_LOGIN_REQUIRED", "1");
        const auto module = std::make_shared<Pkcs11Module>(pinPad);
        // loggedIn is reported true even though C_Login was never called; with the injected
        // failure, any C_Login would have raised.
        EXPECT_TRUE(module->openReadSessionAndLoginOnActiveSlot(signer.token.slot())->loggedIn);
    }
    {
        // Token facts that cannot be read: the PIN would have to be asked for on the computer.
        ScopedEnvironment noInfo("QETH_PINPAD_GETTOKENINFO_RV", "0x30");
        // With C_GetTokenInfo failing, the module cannot learn that the token has a PIN pad and
        // takes the computer-prompt path.
        const auto module = std::make_shared<Pkcs11Module>(pinPad);
        expectRaise([&] { module->openReadSessionAndLoginOnActiveSlot(signer.token.slot()); },
                    {Errors::EXTENSION_NOT_IMPLEMENTED, "prompt_user_pin", "Pkcs11Module::prompt_user_pin"});
    }
}

TEST_F(Pkcs11ModuleTest, SessionsAreReadOnlyAndClosedWithALogoutWhenLoggedIn)
{
    SignerToken signer;
    const CK_SLOT_ID slot = signer.token.slot();
    // Calls the token's C_GetSessionInfo directly, bypassing the module, so the flags and state
    // are the library's own view of the session.
    const auto sessionInfo = [](const std::shared_ptr<Pkcs11Session>& session) {
        CK_SESSION_INFO info{};
        EXPECT_EQ(session->functions->C_GetSessionInfo(session->handle, &info), CKR_OK);
        return info;
    };
    PinPadCallLog calls;
    {
        // Logged in on the pad: read-only, the user's functions; closing logs out first.
        auto pad = std::make_unique<PadSession>(slot);
        const CK_SESSION_INFO info = sessionInfo(pad->session);
        // Only the serial flag is set and no read-write flag, so the session is read-only.
        EXPECT_EQ(info.flags, CK_FLAGS(CKF_SERIAL_SESSION));
        EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
        const auto keys = pad->module->findPrivateKeyById(bytes({0x01}), pad->session);
        ASSERT_EQ(keys.size(), 1u);
        // The key's CKA_VALUE is sensitive: the token reports no length and the field stays empty.
        const Pkcs11CertificateObject keyObject = pad->module->readCertificateObject(pad->session->handle, keys[0]);
        EXPECT_EQ(keyObject.id, bytes({0x01}));
        EXPECT_TRUE(keyObject.value.empty());
        // Clearing the log here leaves only the calls caused by closing the session.
        calls.clear();
        // Dropping the last reference to the session closes it, logging out first because it is
        // logged in.
        pad->session.reset();
        EXPECT_EQ(calls.lines(), (std::vector<std::string>{"C_Logout -> 0", "C_CloseSession -> 0"}));
    }
    calls.clear();
    {
        // Without a login: read-only and public; closed without a logout.
        const auto module = std::make_shared<Pkcs11Module>(pinPad);
        // The plain openReadSession never logs in, so closing it must not call C_Logout.
        auto session = module->openReadSession(slot);
        const CK_SESSION_INFO info = sessionInfo(session);
        EXPECT_EQ(info.flags, CK_FLAGS(CKF_SERIAL_SESSION));
        EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
        // The session is released before the module, so C_CloseSession comes before the module's
        // C_Finalize.
        session.reset();
    }
    // No C_GetTokenInfo appears, because only the login path reads the token's facts.
    EXPECT_EQ(calls.lines(),
              (std::vector<std::string>{"C_OpenSession flags=4 -> 0", "C_CloseSession -> 0", "C_Finalize -> 0"}));
    calls.clear();
    {
        // A token that needs no login: the session still counts as logged in and is logged out.
        ScopedEnvironment noLogin("QETH_PINPAD_NO_LOGIN_REQUIRED", "1");
        const auto module = std::make_shared<Pkcs11Module>(pinPad);
        // The returned session is a temporary, so it is logged out and closed at the end of this
        // statement, before the module is finalised at the end of the block.
        module->openReadSessionAndLoginOnActiveSlot(slot);
    }
    EXPECT_EQ(calls.lines(),
              (std::vector<std::string>{"C_OpenSession flags=4 -> 0", "C_GetTokenInfo -> 0",
                                        "C_Logout -> 0", "C_CloseSession -> 0", "C_Finalize -> 0"}));
}

TEST_F(Pkcs11ModuleTest, ASessionKeepsItsModuleUntilItIsClosed)
{
    SignerToken signer;
    PinPadCallLog calls;
    auto module = std::make_shared<Pkcs11Module>(pinPad);
    auto session = module->openReadSession(signer.token.slot());
    // Only the caller's reference is dropped; the session still holds the module.
    module.reset();
    // The module is still there: the session works.
    CK_SESSION_INFO info{};
    // Works only because the library has not been finalised yet.
    EXPECT_EQ(session->functions->C_GetSessionInfo(session->handle, &info), CKR_OK);
    session.reset();
    // C_Finalize comes after C_CloseSession, so the module lasted until its last session was
    // closed.
    EXPECT_EQ(calls.lines(),
              (std::vector<std::string>{"C_OpenSession flags=4 -> 0", "C_CloseSession -> 0", "C_Finalize -> 0"}));
}

TEST_F(Pkcs11ModuleTest, LoginResultsMapToTheirKeys)
{
    SignerToken signer;
    struct Case {
        const char* result;
        ExpectedRaise expected;
    };
    // Results are written in hex, and the unnamed ones appear in the detail text in decimal: 0xA2
    // is 162 and 0x80000001 is 2147483649.
    const Case cases[] = {
        {"0x50", {Errors::EXTENSION_P11_FUNCTION_CANCELED, "", "Pkcs11Module::login"}},
        {"0xA0", {Errors::EXTENSION_P11_PIN_INVALID, "", "Pkcs11Module::login"}},
        {"0xA1", {Errors::EXTENSION_P11_PIN_INVALID, "", "Pkcs11Module::login"}},
        {"0xA4", {Errors::EXTENSION_P11_PIN_LOCKED, "", "Pkcs11Module::login"}},
        {"0x102", {Errors::EXTENSION_P11_PIN_NOTINITIALIZED, "", "Pkcs11Module::login"}},
        {"0xA2", {Errors::EXTENSION_P11_LOGIN, " internal code=162", "Pkcs11Module::login"}},
        {"0x80000001", {Errors::EXTENSION_P11_LOGIN, " internal code=2147483649", "Pkcs11Module::login"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        // A fresh module for each case, created while the injected C_Login result is in place.
        ScopedEnvironment injected("QETH_PINPAD_LOGIN_RV", c.result);
        const auto module = std::make_shared<Pkcs11Module>(pinPad);
        expectRaise([&] { module->openReadSessionAndLoginOnActiveSlot(signer.token.slot()); }, c.expected);
    }
    // 0x0 is CKR_OK and 0x100 is the already-logged-in result; both must leave the session logged
    // in.
    for (const char* success : {"0x0", "0x100"}) {
        ScopedEnvironment injected("QETH_PINPAD_LOGIN_RV", success);
        const auto module = std::make_shared<Pkcs11Module>(pinPad);
        EXPECT_TRUE(module->openReadSessionAndLoginOnActiveSlot(signer.token.slot())->loggedIn) << success;
    }
    // No PIN typed on the pad: the pad cancels.
    const auto module = std::make_shared<Pkcs11Module>(pinPad);
    // Unlike in PadSession, QETH_PINPAD_PIN is not set here.
    expectRaise([&] { module->openReadSessionAndLoginOnActiveSlot(signer.token.slot()); },
                {Errors::EXTENSION_P11_FUNCTION_CANCELED, "", "Pkcs11Module::login"});
}

TEST_F(Pkcs11ModuleTest, SignsDigestsWithTheDigestInfoOfTheirLength)
{
    SignerToken signer;
    PadSession pad(signer.token.slot());
    const auto& module = pad.module;
    const auto& session = pad.session;
    const auto keys = module->findPrivateKeyById(bytes({0x01}), session);
    ASSERT_EQ(keys.size(), 1u);
    const Bytes data = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    // The digests are 16, 20, 32, 48 and 64 bytes long, and prefixDigestInfo chooses each
    // DigestInfo prefix from that length.
    for (const EVP_MD* md : {EVP_md5(), EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
        SCOPED_TRACE(EVP_MD_get0_name(md));
        const Bytes digest = digestOf(md, data);
        const Bytes signature = module->signHash(session->handle, keys[0], digest);
        // An RSA signature is as long as the modulus, so this expects a 256-byte (2048-bit) key.
        EXPECT_EQ(signature.size(), 256u);
        // Verification under the same digest algorithm shows that the right DigestInfo prefix was
        // put in front of the digest.
        EXPECT_TRUE(verifyRsaDigest(signer.key.get(), md, digest, signature));
    }
    // 36 bytes (MD5 and SHA-1 side by side) name no DigestInfo and are signed as they are.
    Bytes concatenated = digestOf(EVP_md5(), data);
    // 16 bytes of MD5 plus 20 of SHA-1 make 36 bytes, a length with no DigestInfo prefix.
    const Bytes sha1 = digestOf(EVP_sha1(), data);
    concatenated.insert(concatenated.end(), sha1.begin(), sha1.end());
    // prefixDigestInfo is static and returns the input unchanged when no prefix matches the
    // length.
    EXPECT_EQ(Pkcs11Module::prefixDigestInfo(concatenated), concatenated);
    const Bytes signature = module->signHash(session->handle, keys[0], concatenated);
    // Recovering the signed payload shows that the 36 bytes were signed with no prefix added.
    EXPECT_EQ(recoverRsaSigned(signer.key.get(), signature), concatenated);
}

TEST_F(Pkcs11ModuleTest, SearchAndSigningFailuresMapToTheirKeys)
{
    SignerToken signer;
    const Bytes digest = digestOf(EVP_sha256(), Bytes{'x'});
    {
        // A real refusal of SoftHSM2: a certificate object in place of the key
        // (CKR_KEY_FUNCTION_NOT_PERMITTED), passed on with its number.
        PadSession pad(signer.token.slot());
        const auto& module = pad.module;
        const auto& session = pad.session;
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        std::vector<CK_ATTRIBUTE> objectTemplate = {{CKA_CLASS, &certificateClass, sizeof certificateClass}};
        // The token holds one certificate, so a cap of 1 is enough to get its handle.
        const auto certificates = module->findObjects(session, objectTemplate, 1);
        ASSERT_EQ(certificates.size(), 1u);
        // The module passes the SoftHSM2 result on as its decimal number through std::to_string.
        expectRaise([&] { module->signHash(session->handle, certificates[0], digest); },
                    {Errors::EXTENSION_SIGN, " internal code=" + std::to_string(CKR_KEY_FUNCTION_NOT_PERMITTED),
                     "Pkcs11Module::signHash"});
    }
    struct Case {
        const char* variable;
        const char* result;
        ExpectedRaise expected;
    };
    // The same raw result maps differently by step: 0x32 on C_SignInit becomes plain
    // EXTENSION_SIGN with code 50, but on C_Sign it becomes EXTENSION_SIGN_CRYPTODEVICE_NOTFOUND;
    // 0x150 is 336 in decimal.
    const Case cases[] = {
        {"QETH_PINPAD_FINDOBJECTSINIT_RV", "0xB3",
         {Errors::EXTENSION_P11_INTERNAL_ERROR, "FindObjectsInit", "Pkcs11Module::findObjects"}},
        {"QETH_PINPAD_SIGNINIT_RV", "0x70",
         {Errors::EXTENSION_SIGN_MECHANISM_NOTSUPPORTED, "", "Pkcs11Module::signHash"}},
        {"QETH_PINPAD_SIGNINIT_RV", "0x32", {Errors::EXTENSION_SIGN, " internal code=50", "Pkcs11Module::signHash"}},
        {"QETH_PINPAD_SIGN_RV", "0x32", {Errors::EXTENSION_SIGN_CRYPTODEVICE_NOTFOUND, "", "Pkcs11Module::signHash"}},
        {"QETH_PINPAD_SIGN_RV", "0x70", {Errors::EXTENSION_SIGN_MECHANISM_NOTSUPPORTED, "", "Pkcs11Module::signHash"}},
        {"QETH_PINPAD_SIGN_RV", "0x150", {Errors::EXTENSION_SIGN, " internal code=336", "Pkcs11Module::signHash"}},
        // The second C_Sign, the one that fills the signature, maps its results the same way.
        {"QETH_PINPAD_SIGN_OUTPUT_RV", "0x32",
         {Errors::EXTENSION_SIGN_CRYPTODEVICE_NOTFOUND, "", "Pkcs11Module::signHash"}},
        {"QETH_PINPAD_SIGN_OUTPUT_RV", "0x70",
         {Errors::EXTENSION_SIGN_MECHANISM_NOTSUPPORTED, "", "Pkcs11Module::signHash"}},
        {"QETH_PINPAD_SIGN_OUTPUT_RV", "0x150",
         {Errors::EXTENSION_SIGN, " internal code=336", "Pkcs11Module::signHash"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.result);
        // A fresh logged-in session per case, so a failure left by one case cannot affect the
        // next.
        PadSession pad(signer.token.slot());
        const auto& module = pad.module;
        const auto& session = pad.session;
        // The key is found before the injection, so the handle is valid whatever the injected
        // step.
        const std::vector<CK_OBJECT_HANDLE> keys = module->findPrivateKeyById(bytes({0x01}), session);
        ASSERT_EQ(keys.size(), 1u);
        // From here to the end of the iteration, the named PIN-pad function answers with the
        // injected result.
        ScopedEnvironment injected(c.variable, c.result);
        expectRaise(
            [&] {
                // The search is repeated inside the call: the C_FindObjectsInit case raises here,
                // while the signing cases pass through it and fail in signHash.
                module->findPrivateKeyById(bytes({0x01}), session);
                // With C_Sign failing, the raise comes from the first call; with only the output
                // call failing, it comes from the second call, the one that fills the signature.
                module->signHash(session->handle, keys[0], digest);
            },
            c.expected);
    }
}
