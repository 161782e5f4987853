// A SoftHSM2 token reached through a smart-card CSP of the layer: a private data root whose CSP
// table maps the test CSP name to SoftHSM2's module, the token's slot description as the reader
// name, and the scripted pinentry as the PIN prompt.
#pragma once

#include "ProviderCalls.h"
#include "ScopedEnvironment.h"
#include "SoftHsmToken.h"
#include "TempDirectory.h"
#include "TestPki.h"
#include "TokenProbe.h"
#include "platform/crypt32/WinCrypt.h"
#include "platform/winscard/WinSCard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace Qeth::Test {

// A provider handle released with its owner.
struct Context {
    HCRYPTPROV handle = 0;
    explicit Context(HCRYPTPROV handle = 0) : handle(handle) {}
    ~Context() { release(); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    void release()
    {
        if (handle != 0) CryptReleaseContext(handle, 0);
        handle = 0;
    }
    explicit operator bool() const { return handle != 0; }
};

// CryptAcquireContextA on a card CSP (PROV_RSA_FULL); 0 when it fails (GetLastError tells).
inline HCRYPTPROV acquireCardContainer(const std::string& name, DWORD flags, const char* provider)
{
    HCRYPTPROV handle = 0;
    return CryptAcquireContextA(&handle, name.c_str(), provider, PROV_RSA_FULL, flags) ? handle : 0;
}

class CardCspTest : public ::testing::Test {
protected:
    static constexpr const char* csp = "Qeth Test Card CSP";

    void SetUp() override
    {
        if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
        token = std::make_unique<SoftHsmToken>();
        reader = TokenProbe(SoftHsmToken::modulePath, token->slot()).slotDescription();
        writeTable("smartcards/csps", std::string("# the test token\n") + csp + " = " + SoftHsmToken::modulePath + "\n");
    }

    void writeTable(const std::string& relative, const std::string& text) const
    {
        const std::filesystem::path path = std::filesystem::path(root.path()) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    std::string container(const std::string& keyId) const { return "\\\\.\\" + reader + "\\" + keyId; }

    // CryptAcquireContextA on a card container; 0 when it fails (GetLastError tells).
    HCRYPTPROV acquire(const std::string& keyId, DWORD flags = 0, const char* provider = csp) const
    {
        return acquireContainer(container(keyId), flags, provider);
    }
    static HCRYPTPROV acquireContainer(const std::string& name, DWORD flags = 0, const char* provider = csp)
    {
        return acquireCardContainer(name, flags, provider);
    }

    static bool setPin(HCRYPTPROV provider, const char* pin, DWORD param = PP_KEYEXCHANGE_PIN)
    {
        return CryptSetProvParam(provider, param, reinterpret_cast<const BYTE*>(pin), 0) != FALSE;
    }

    // A key pair made through the CSP in a new container (the PIN given as a provider parameter).
    void makeKeyPair(const std::string& keyId, DWORD keySpec = AT_KEYEXCHANGE) const
    {
        Context provider(acquire(keyId, CRYPT_NEWKEYSET | CRYPT_SILENT));
        ASSERT_TRUE(provider) << std::hex << GetLastError();
        ASSERT_TRUE(setPin(provider.handle, SoftHsmToken::userPin));
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGenKey(provider.handle, keySpec, 1024u << 16, &key)) << std::hex << GetLastError();
        CryptDestroyKey(key);
    }

    // How often the PIN prompt asked.
    int prompts() const
    {
        std::ifstream in(pinentryLog);
        std::string line;
        int count = 0;
        while (std::getline(in, line)) count += line == "GETPIN";
        return count;
    }

    TempDirectory root;
    ScopedEnvironment rootVariable{"QETH_PLATFORM_ROOT", root.path().c_str()};
    ScopedEnvironment pinentry{"QETH_PINENTRY", QETH_SCRIPTED_PINENTRY};
    ScopedEnvironment pinentryMode{"QETH_TEST_PINENTRY", "pin"};
    ScopedEnvironment pinentryPin{"QETH_TEST_PIN", SoftHsmToken::userPin};
    std::string pinentryLog = root.path() + "/pinentry.log";
    ScopedEnvironment pinentryLogVariable{"QETH_TEST_PINENTRY_LOG", pinentryLog.c_str()};
    std::unique_ptr<SoftHsmToken> token;
    std::string reader;
};

}  // namespace Qeth::Test
