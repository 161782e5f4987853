// The token certificate manager against SoftHSM2 tokens: directly, and behind the pass-through
// module that gives the token a protected authentication path.
#include "extension/managers/CertificateManager_pkcs11.h"
#include "extension/host/ErrorDescriptor.h"
#include "extension/host/ExtensionException.h"

#include "ExpectHostRaise.h"
#include "ModuleRegistration.h"
#include "ScopedEnvironment.h"
#include "SoftHsmToken.h"
#include "StoreSetup.h"
#include "TempDirectory.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

using namespace Qeth::Test;
using Qeth::Extension::CertificateManager_pkcs11;
using Qeth::Extension::SignatureItem;
namespace Errors = Qeth::Extension::Errors;

namespace {

// Source file that the expected errors name as their location; a case in FailuresAnswerTheirErrors
// overrides it with its own file.
const std::string managerFile = "CertificateManager_pkcs11.cpp";
const std::string signFunction = "Qeth::Extension::CertificateManager_pkcs11::sign";
const char* const pinPad = QETH_PINPAD_MODULE;
// A module whose C_Initialize fails; it ends the process when anything else of it is called.
const char* const uninitialised = QETH_UNINITIALISED_MODULE;

// Each test gets a fresh PKI. The authority is self-signed, the leaf has its own new RSA key, and
// "other" is issued without one. The PIN and initialised-only variables are set for the
// pass-through module, so sign can log in without a prompt. A test is skipped before any token is
// made when SoftHSM2 is absent.
class TokenCertificateManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    }
    // The token and a leaf issued under a CA, both on the token: the leaf with its key under id 0A1B.
    void fill(SoftHsmToken& token)
    {
        // The key and the leaf certificate share CKA_ID 0A1B, which is how a key id reaches both.
        // The CA certificate goes under 0C and "other" has an empty id and no key. The listing
        // test expects only the leaf back, so neither of these two may be listed.
        token.writePrivateKey(leaf.key.get(), "0A1B", "assinatura");
        token.writeCertificate(leaf.der(), "0A1B", "assinatura");
        token.writeCertificate(authority.der(), "0C", "ac");
        token.writeCertificate(other.der(), "", "sem id");
    }
    RegisteredModules registration{{pinPad, uninitialised}};
    ScopedEnvironment typed{"QETH_PINPAD_PIN", SoftHsmToken::userPin};
    ScopedEnvironment readyOnly{"QETH_PINPAD_INITIALISED_ONLY", "1"};
    const Issued authority = TestPki::selfSigned(CertSpec::authority("AC do Token"));
    const Issued leaf = TestPki::issue(CertSpec::endEntity("TITULAR DO TOKEN"), authority, TestPki::newRsaKey());
    const Issued other = TestPki::issue(CertSpec::endEntity("SEM IDENTIFICADOR"), authority);
};

// Builds one signing entry with one input per element. sign appends one signature per input to the
// entry's signatures, in input order.
SignatureItem entryOf(Qeth::Extension::HashType hashType, const std::vector<Bytes>& inputs)
{
    SignatureItem entry;
    entry.hashType = hashType;
    for (const Bytes& input : inputs) entry.inputs.emplace_back(input);
    return entry;
}

// The labels of the module's initialised tokens, in slot-list order.
std::vector<std::string> initialisedTokensInSlotOrder()
{
    // Loads SoftHSM2 directly, not through the manager, to learn which label sits in which slot.
    // The creation order of the tokens is not relied on.
    void* library = ::dlopen(SoftHsmToken::modulePath, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error("cannot load SoftHSM2");
    CK_FUNCTION_LIST* f = nullptr;
    reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"))(&f);
    f->C_Initialize(nullptr);
    CK_ULONG count = 0;
    // This is the two-call slot-list pattern: the first call with a null buffer gives the count,
    // and the second fills the vector. CK_TRUE keeps only slots with a token present.
    // Uninitialised tokens are dropped below by their flag.
    f->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    std::vector<std::string> labels;
    for (const CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        if (f->C_GetTokenInfo(slot, &info) != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
        // Token labels are fixed-width and blank-padded. "A" followed by padding trims to "A". An
        // all-blank label gives npos+1 == 0, so it becomes an empty string.
        std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
        labels.push_back(label.substr(0, label.find_last_not_of(' ') + 1));
    }
    // Finalises and unloads, so this probe leaves the module as it found it before the manager
    // loads it.
    f->C_Finalize(nullptr);
    ::dlclose(library);
    return labels;
}

// A key and its certificate under one CKA_ID on the token of that label, of the token directory
// that SOFTHSM2_CONF names.
void writeKeyAndCertificate(const std::string& tokenLabel, const Issued& issued, const std::string& idHex)
{
    TempDirectory files;
    // The key goes to PKCS#8 DER and the certificate to DER, each in a temporary file. pkcs11-tool
    // then writes both to the named token under the same id, logged in with the user PIN.
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(issued.key.get()),
                                                                                   &PKCS8_PRIV_KEY_INFO_free);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    writeFileBytes(files.path() + "/key.der", Bytes(der, der + length));
    OPENSSL_free(der);
    writeFileBytes(files.path() + "/cert.der", issued.der());
    // The key is written first, then the certificate. Any non-zero exit throws with the full
    // command line for diagnosis.
    for (const auto& [file, type] : {std::pair{"key.der", "privkey"}, std::pair{"cert.der", "cert"}}) {
        const std::string command = std::string("pkcs11-tool --module ") + SoftHsmToken::modulePath + " --token-label " +
                                    tokenLabel + " --login --pin " + SoftHsmToken::userPin + " --write-object " +
                                    files.path() + "/" + file + " --type " + type + " --id " + idHex +
                                    " >/dev/null 2>&1 </dev/null";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
}

}  // namespace

// Two initialised tokens in one module, with their labels in slot order, so order[0] is the slot
// probed first.
TEST_F(TokenCertificateManagerTest, SignsWithTheFirstSlotThatHoldsTheKeyId)
{
    SoftHsmToken token("A");
    token.addToken("B");
    const std::vector<std::string> order = initialisedTokensInSlotOrder();
    ASSERT_EQ(order.size(), 2u);
    const Issued first = TestPki::issue(CertSpec::endEntity("PRIMEIRO"), authority, TestPki::newRsaKey());
    const Issued second = TestPki::issue(CertSpec::endEntity("SEGUNDO"), authority, TestPki::newRsaKey());
    const Bytes digest = digestOf(EVP_sha256(), {'d', 'a', 'd', 'o', 's'});
    // Each call builds fresh entries, so signatures never pile up across calls. Passing 0 treats
    // the input as an already computed digest, as in the hash-input case below.
    const auto signature = [&] {
        std::vector<SignatureItem> entries{entryOf(Qeth::Extension::SHA256, {digest})};
        CertificateManager_pkcs11::sign("0A1B", pinPad, entries, 0);
        return bytesOf(entries.front().signatures.at(0));
    };

    // The first token holds another key: the second one's key signs.
    writeKeyAndCertificate(order[0], first, "0C");
    // Only the second token has 0A1B here. The first token's key under 0C must be skipped, not
    // used.
    writeKeyAndCertificate(order[1], second, "0A1B");
    EXPECT_TRUE(verifyRsaDigest(second.key.get(), EVP_sha256(), digest, signature()));
    // Both hold the key id: the first slot's key signs.
    writeKeyAndCertificate(order[0], first, "0A1B");
    const Bytes both = signature();
    EXPECT_TRUE(verifyRsaDigest(first.key.get(), EVP_sha256(), digest, both));
    EXPECT_FALSE(verifyRsaDigest(second.key.get(), EVP_sha256(), digest, both));
}

TEST_F(TokenCertificateManagerTest, ListsTheEndEntityCertificatesOfTheModulesThatLoad)
{
    SoftHsmToken token;
    fill(token);
    LogCapture log;
    // The missing module is only logged, and the uninitialised module is dropped after its failed
    // C_Initialize. If anything else of it were called, the process would end, so reaching the
    // checks shows listing stopped at that point. Only pinPad yields the leaf.
    const auto listed = CertificateManager_pkcs11::listCertificates({"/nao/existe/modulo.so", uninitialised, pinPad});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().obtemDer(), leaf.der());
    EXPECT_EQ(listed.front().keyId, "0A1B");
    EXPECT_EQ(listed.front().modulePath, pinPad);
    bool missingLogged = false;
    for (const std::string& line : log.messages())
        missingLogged |= line.find("Initializing PKCS#11 module at: /nao/existe/modulo.so") != std::string::npos;
    EXPECT_TRUE(missingLogged);
    // Listing never logs in: a token whose login would fail still lists.
    ScopedEnvironment locked("QETH_PINPAD_LOGIN_RV", "0xA4");
    EXPECT_EQ(CertificateManager_pkcs11::listCertificates({pinPad}).size(), 1u);
}

TEST_F(TokenCertificateManagerTest, SignsWithTheDigestInfoOfTheDigestLength)
{
    SoftHsmToken token;
    fill(token);
    const Bytes data = {'d', 'a', 'd', 'o', 's'};
    const Bytes sha256 = digestOf(EVP_sha256(), data);
    const Bytes md5 = digestOf(EVP_md5(), data);
    // Hash input: the length chooses the DigestInfo, whatever the entry's hash type says.
    std::vector<SignatureItem> hashed{entryOf(Qeth::Extension::SHA1, {sha256, md5})};
    // The lower-case id finds the 0A1B key, so the hex decoding of key ids ignores case.
    CertificateManager_pkcs11::sign("0a1b", pinPad, hashed, 0);
    ASSERT_EQ(hashed.front().signatures.size(), 2u);
    EXPECT_TRUE(verifyRsaDigest(leaf.key.get(), EVP_sha256(), sha256, bytesOf(hashed.front().signatures[0])));
    EXPECT_TRUE(verifyRsaDigest(leaf.key.get(), EVP_md5(), md5, bytesOf(hashed.front().signatures[1])));
    // Raw input: each input digested on its own with the entry's digest, for every digest type.
    const Bytes second = {'o', 'u', 't', 'r', 'o'};
    const std::pair<Qeth::Extension::HashType, const EVP_MD*> digests[] = {{Qeth::Extension::SHA1, EVP_sha1()},
                                                                          {Qeth::Extension::SHA256, EVP_sha256()},
                                                                          {Qeth::Extension::SHA512, EVP_sha512()},
                                                                          {Qeth::Extension::MD5, EVP_md5()}};
    std::vector<SignatureItem> raw;
    for (const auto& [hashType, md] : digests) raw.push_back(entryOf(hashType, {data, second}));
    // 1 marks raw input: each input is hashed with its entry's algorithm before signing. Both
    // inputs of each of the four entries are checked.
    CertificateManager_pkcs11::sign("0A1B", pinPad, raw, 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        SCOPED_TRACE(raw[i].hashType);
        const EVP_MD* md = digests[i].second;
        ASSERT_EQ(raw[i].signatures.size(), 2u);
        EXPECT_TRUE(verifyRsaDigest(leaf.key.get(), md, digestOf(md, data), bytesOf(raw[i].signatures[0])));
        EXPECT_TRUE(verifyRsaDigest(leaf.key.get(), md, digestOf(md, second), bytesOf(raw[i].signatures[1])));
    }
}

// One table of failing sign calls. Each is expected to raise with its error, extra text, function
// and file.
TEST_F(TokenCertificateManagerTest, FailuresAnswerTheirErrors)
{
    SoftHsmToken token;
    fill(token);
    // A certificate without its private key on the token.
    const Issued keyless = TestPki::issue(CertSpec::endEntity("SEM CHAVE"), authority);
    token.writeCertificate(keyless.der(), "0D", "sem chave");

    struct Case {
        const char* name;
        std::string keyId;
        std::string module;
        ExpectedRaise raise;
        std::string file = managerFile;
    };
    const Case cases[] = {
        {"module that does not load", "0A1B", "/nao/existe/modulo.so",
         {Errors::EXTENSION_CRYPTODEVICE_NOTFOUND, "", signFunction}},
        {"module whose C_Initialize fails", "0A1B", uninitialised,
         {Errors::EXTENSION_CRYPTODEVICE_NOTFOUND, "", signFunction}},
        {"no certificate with the id", "0E", pinPad, {Errors::CERTIFICATE_FIND_PRIVATE_KEY, "", signFunction}},
        // SoftHSM2's spare slot, whose token is not initialised, is not probed: it holds no certificate.
        {"no certificate with the id beside a blank token", "0E", SoftHsmToken::modulePath,
         {Errors::CERTIFICATE_FIND_PRIVATE_KEY, "", signFunction}},
        {"certificate without its key", "0D", pinPad, {Errors::CERTIFICATE_FIND_PRIVATE_KEY, "", signFunction}},
        {"login without a protected path", "0A1B", SoftHsmToken::modulePath,
         {Errors::EXTENSION_NOT_IMPLEMENTED, "prompt_user_pin", "Pkcs11Module::prompt_user_pin"}, "Pkcs11Module_v2.cpp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SignatureItem> entries{entryOf(Qeth::Extension::SHA256, {digestOf(EVP_sha256(), {'x'})})};
        expectHostRaise([&] { CertificateManager_pkcs11::sign(c.keyId, c.module, entries, 0); }, c.file, c.raise);
    }
    // An empty or malformed key id fails in its decoding, before any slot is probed.
    for (const std::string& keyId : {std::string(), std::string("0A1G")}) {
        std::vector<SignatureItem> entries{entryOf(Qeth::Extension::SHA256, {digestOf(EVP_sha256(), {'x'})})};
        try {
            CertificateManager_pkcs11::sign(keyId, pinPad, entries, 0);
            ADD_FAILURE() << "no exception for key id '" << keyId << "'";
        } catch (const Qeth::Base::QethException& e) {
            // Checked by hand rather than with expectHostRaise, because these exceptions come from
            // the base conversion layer.
            EXPECT_EQ(e.getKey(), keyId.empty() ? "file.dataNull" : "file.convert");
            EXPECT_EQ(e.getWhere().getFunction(), "Qeth::Base::UtilConversor::hexToBin");
        }
    }
    // A module with no token at all: SoftHSM2's spare slot alone, left out by the pass-through module.
    {
        // An empty token directory leaves SoftHSM2 with only its spare slot. The pass-through
        // module hides that slot, so no slot remains and sign reports the crypto device not found.
        TempDirectory empty;
        std::ofstream(empty.path() + "/softhsm2.conf")
            << "directories.tokendir = " << empty.path() << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        ScopedEnvironment conf("SOFTHSM2_CONF", (empty.path() + "/softhsm2.conf").c_str());
        std::vector<SignatureItem> entries{entryOf(Qeth::Extension::SHA256, {digestOf(EVP_sha256(), {'x'})})};
        expectHostRaise([&] { CertificateManager_pkcs11::sign("0A1B", pinPad, entries, 0); }, managerFile,
                        {Errors::EXTENSION_CRYPTODEVICE_NOTFOUND, "", signFunction});
    }
}
