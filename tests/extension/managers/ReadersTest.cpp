// "list_readers" through the built host against a pcscd that the test starts, with the vpcd
// virtual readers and a vicc card whose ATR the card-type table names.
#include "PcscDaemon.h"
#include "ScopedEnvironment.h"
#include "TestPki.h"
#include "platform/crypt32/WinCrypt.h"
#include "platform/winscard/WinSCard.h"
#include "tests/support/HostRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace Qeth::Test;

TEST(ReadersTest, TheCardOfTheVirtualReaderWithItsCardTypeAndCsp)
{
    HostRunner host;
    const std::string root = host.directory() + "/platform";
    std::filesystem::create_directories(root + "/smartcards");
    writeFileText(root + "/smartcards/cardtypes",
                  std::string("[Cartao/Virtual 2]\nATR=") + PcscDaemon::cardAtrHex + "\nCrypto Provider=CSP Virtual\n");

    PcscDaemon daemon;
    std::string reason;
    if (!daemon.start(reason)) GTEST_SKIP() << reason;
    EXPECT_EQ(compact(host.ask(R"({"action":"list_readers","tabid":2})")),
              R"({"action":"marvoset_list_readers","readers":[],"tabid":2})");
    if (!daemon.insertCard(reason)) GTEST_SKIP() << reason;
    EXPECT_EQ(compact(host.ask(R"({"action":"list_readers","tabid":2})")),
              R"({"action":"marvoset_list_readers","readers":[{"device":"Cartao-Virtual 2","name":"Virtual PCD 00 00",)"
              R"("provider":"CSP Virtual"}],"tabid":2})");
}

TEST(ReadersTest, SignInAReaderWithoutACard)
{
    const char* openSc = "/usr/lib/" QETH_LIBRARY_ARCHITECTURE "/opensc-pkcs11.so";
    if (::access(openSc, R_OK) != 0) GTEST_SKIP() << "OpenSC is not installed";
    HostRunner host;
    const std::string root = host.directory() + "/platform";
    std::filesystem::create_directories(root + "/smartcards");
    // The card type's CSP opens the readers through OpenSC.
    writeFileText(root + "/smartcards/cardtypes",
                  std::string("[Cartao Virtual]\nATR=") + PcscDaemon::cardAtrHex + "\nCrypto Provider=CSP Virtual\n");

    PcscDaemon daemon;
    std::string reason;
    if (!daemon.start(reason)) GTEST_SKIP() << reason;
    // The reader is there, its card is not: so says the card CSP, and the sign request answers that
    // the key cannot be found, with the provider's message.
    {
        ScopedEnvironment sameRoot("QETH_PLATFORM_ROOT", root.c_str());
        const std::string container = std::string("\\\\.\\") + PcscDaemon::firstReader + "\\chave";
        HCRYPTPROV provider = 0;
        EXPECT_FALSE(CryptAcquireContextA(&provider, container.c_str(), "CSP Virtual", PROV_RSA_FULL, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
    }
    const Json::Value answer = host.ask(
        R"({"action":"sign","tabid":3,"hashAlgorithm":"sha256","inputType":"hash","keyInfo":{"id":"chave",)"
        R"("location":"token","reader":{"name":")" + std::string(PcscDaemon::firstReader) +
        R"(","provider":"CSP Virtual"}},"data":[{"values":[")" + std::string(64, 'A') + R"("]}]})");
    EXPECT_EQ(answer["action"].asString(), "marvoset_error") << compact(answer);
    EXPECT_EQ(answer["key"].asString(), "certificate.find.PrivateKey");
    EXPECT_EQ(answer["code"].asString(), "-10041");
    EXPECT_EQ(answer["where"]["function"].asString(), "Qeth::Extension::CertificateManager::findPrivateKey");
    EXPECT_EQ(answer["extraInfo"].asString(), "Não foi possível acessar o componente de serviço criptográfico.");
}
