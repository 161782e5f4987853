// Key pairs and their certificate requests in the software provider: the key identifier, the key
// size rule, the protection table, the key specifier, the request's signature, and what a failure
// after the container was made leaves behind.
// TestPki first: its X509 is OpenSSL's, before the Qeth::X509 namespace is declared.
#include "TestPki.h"

#include "certreq/CertificationRequest.h"
#include "extension/managers/CertificateManager_Windows.h"
#include "extension/host/ExtensionException.h"
#include "platform/FaultInjection.h"
#include "platform/crypt32/CryptStorage.h"
#include "platform/crypt32/WinCrypt.h"

#include "ScopedEnvironment.h"
#include "SourceLine.h"
#include "TempDirectory.h"
#include "tests/support/HostTestEnvironment.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

using namespace Qeth::Test;
using Qeth::CertReq::CertificationRequest;
using Qeth::Extension::CertificateManager;
namespace Ext = Qeth::Extension;

namespace {

const char* const defaultProvider = "Microsoft Enhanced RSA and AES Cryptographic Provider";

class KeyPairTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("QETH_PLATFORM_ROOT", root.path().c_str(), 1); }

    struct Made {
        std::shared_ptr<CertificationRequest> request;
        std::string keyId;
        int keySpec;
    };

    static Made make(int keyFlags, int keyBits, int keySpec = Ext::EXCHANGE, int signatureType = 1,
                     int hashType = Ext::SHA256)
    {
        Made made{std::make_shared<CertificationRequest>(), "", keySpec};
        made.request->subject.C = "BR";
        made.request->subject.CN = "ANA";
        CertificateManager::requestCertificate(keyFlags, Ext::DEFAULT, keyBits, "", "", made.request, signatureType,
                                               hashType, made.keyId, made.keySpec);
        return made;
    }

    // What the container keeps beside the key of one spec ("exportable", "user-protected").
    std::string flagsOf(const std::string& keyId, const std::string& spec) const
    {
        std::ifstream in(root.path() + "/keys/user/" + Qeth::Platform::Storage::encodeName(keyId) + "/" + spec +
                         ".flags");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempDirectory root;
    // A user-protected key asks its user before it signs the request: the user agrees.
    ScopedEnvironment pinentry{"QETH_PINENTRY", QETH_SCRIPTED_PINENTRY};
};

// The request as OpenSSL reads it back from its DER.
std::shared_ptr<X509_REQ> parsed(CertificationRequest& request)
{
    const Qeth::Base::ByteBuffer der = request.encodeDer();
    const unsigned char* p = der.data();
    return std::shared_ptr<X509_REQ>(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())), X509_REQ_free);
}

}  // namespace

TEST_F(KeyPairTest, SignedRequestForANewContainerNamedByAGuid)
{
    Made made = make(2, 2048, Ext::EXCHANGE, 2, Ext::SHA512);
    EXPECT_TRUE(std::regex_match(made.keyId, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << made.keyId;
    EXPECT_EQ(made.keySpec, Ext::EXCHANGE);

    const auto request = parsed(*made.request);
    ASSERT_NE(request, nullptr);
    EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EXPECT_EQ(X509_REQ_verify(request.get(), key), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_sha512WithRSAEncryption);

    // The container is there, in the default provider, and its key is the request's.
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextA(&provider, made.keyId.c_str(), defaultProvider, PROV_RSA_AES, 0));
    HCRYPTKEY userKey = 0;
    ASSERT_TRUE(CryptGetUserKey(provider, AT_KEYEXCHANGE, &userKey));
    DWORD permissions = 0;
    DWORD length = sizeof permissions;
    ASSERT_TRUE(CryptGetKeyParam(userKey, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&permissions), &length, 0));
    EXPECT_NE(permissions & CRYPT_EXPORT, 0u);
    CryptDestroyKey(userKey);
    CryptReleaseContext(provider, 0);

    // Every request has its own key.
    EXPECT_NE(make(2, 1024).keyId, made.keyId);
}

TEST_F(KeyPairTest, ProtectionTableAndKeySpecifier)
{
    const struct {
        int flags;
        std::string stored;
    } cases[] = {
        {2, "exportable"},
        {1, "user-protected"},
        {3, "exportable,user-protected"},
        {0, ""},
    };
    for (const auto& c : cases) {
        const Made made = make(c.flags, 1024, Ext::SIGNATURE);
        EXPECT_EQ(made.keySpec, Ext::SIGNATURE);
        std::string stored = flagsOf(made.keyId, "signature");
        while (!stored.empty() && (stored.back() == '\n' || stored.back() == ' ')) stored.pop_back();
        for (char& ch : stored)
            if (ch == '\n' || ch == ' ') ch = ',';
        EXPECT_EQ(stored, c.stored) << c.flags;
    }
}

TEST_F(KeyPairTest, KeyLengthMustBeAMultipleOf1024UpTo16384)
{
    // Sizes past the 16 bits that CryptGenKey has for them would wrap (65536 to 0, 66560 to 1024).
    for (const int bits : {1536, 512, 0, -1024, 17408, 65536, 66560}) {
        LogCapture log;
        try {
            make(2, bits);
            ADD_FAILURE() << bits;
        } catch (const Qeth::Base::QethException& error) {
            EXPECT_EQ(error.getKey(), "crypt.genkeylength");
            EXPECT_EQ(error.getCode(), -10231);
            EXPECT_EQ(error.getWhere().getFunction(), "Qeth::X509::UtilCrypt::genKey");
        }
        // The empty container stays, and the log names it.
        const std::vector<std::string> lines = log.messages();
        ASSERT_EQ(lines.size(), 1u);
        const std::smatch found = [&] {
            std::smatch m;
            std::regex_search(lines[0], m, std::regex("The key ([0-9A-F-]{36}) stays in the key container"));
            return m;
        }();
        ASSERT_FALSE(found.empty()) << lines[0];
        HCRYPTPROV provider = 0;
        EXPECT_TRUE(CryptAcquireContextA(&provider, found[1].str().c_str(), defaultProvider, PROV_RSA_AES, 0));
        CryptReleaseContext(provider, 0);
    }
    // The largest size is the provider's to make (here it fails there, to spare the time).
    const Qeth::Platform::FaultInjection::Scoped fault("CryptGenKey", NTE_FAIL);
    try {
        make(2, 16384);
        ADD_FAILURE() << "no exception";
    } catch (const Qeth::Base::QethException& error) {
        EXPECT_EQ(error.getKey(), "crypt.genkeypair");
        EXPECT_EQ(error.getCode(), -10230);
    }
}

TEST_F(KeyPairTest, SubjectTheBuilderRefusesLeavesTheKeyPairNamedInTheLog)
{
    auto request = std::make_shared<CertificationRequest>();
    request->subject.C = "BRA";
    std::string keyId;
    int keySpec = Ext::EXCHANGE;
    LogCapture log;
    try {
        CertificateManager::requestCertificate(0, Ext::DEFAULT, 1024, "", "", request, 1, Ext::SHA256, keyId, keySpec);
        ADD_FAILURE() << "no exception";
    } catch (const Qeth::Base::QethException& error) {
        EXPECT_EQ(error.getKey(), "");
        EXPECT_EQ(error.getCode(), -1);
        EXPECT_EQ(error.getWhere().getFunction(), "Qeth::CertReq::CertificationRequestInfo::prepareToEncode");
    }
    ASSERT_EQ(keyId.size(), 36u);
    const std::vector<std::string> lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Qeth::Extension::CertificateManager::requestCertificate:" +
                            std::to_string(sourceLineOf("extension/managers/CertificateManager_Windows.cpp",
                                                        "\"The key \"")) +
                            ": The key " + keyId + " stays in the key container " + keyId + " of " + defaultProvider +
                            " after a failure");
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptAcquireContextA(&provider, keyId.c_str(), defaultProvider, PROV_RSA_AES, 0));
    EXPECT_TRUE(CryptGetUserKey(provider, AT_KEYEXCHANGE, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
}
