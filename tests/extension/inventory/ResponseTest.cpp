#include "base/MachineIdentity.h"
#include "base/UtilConversor.h"
#include "extension/host/BuildSettings.h"
#include "extension/host/ExtensionException.h"
#include "extension/inventory/HideKey.h"
#include "extension/host/RequestHandler.h"
#include "tests/support/MachineTree.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <memory>

namespace {

using Qeth::Extension::RequestHandler;
using Qeth::Test::MachineTree;
using Qeth::Test::ScopedEnvironment;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key generateKey(int bits) { return Key(EVP_RSA_gen(static_cast<unsigned>(bits))); }

// The key's PEM text: PKCS#8, or encrypted under a password when one is given.
std::string pemOf(EVP_PKEY* key, const char* password = nullptr)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (password == nullptr) PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), password, static_cast<int>(std::strlen(password)), nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

bool verifies(EVP_PKEY* key, const std::string& text, const Qeth::Base::ByteBuffer& signature)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool good = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                      EVP_DigestVerify(context, signature.data(), signature.size(),
                                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(context);
    return good;
}

// Lays the PEM text over the five key blocks, padded with zero bytes, as the build does.
void installKey(const std::string& pem)
{
    using Qeth::Extension::Custom::hiddenKeyBlockSize;
    ASSERT_LE(pem.size(), 5 * hiddenKeyBlockSize);
    for (std::size_t i = 0; i < 5; ++i) {
        auto& block = Qeth::Extension::Custom::hiddenKeyBlocks[i];
        block.assign(hiddenKeyBlockSize, 0);
        const std::size_t start = i * hiddenKeyBlockSize;
        if (start < pem.size())
            std::copy(pem.begin() + static_cast<long>(start),
                      pem.begin() + static_cast<long>(std::min(pem.size(), start + hiddenKeyBlockSize)), block.begin());
    }
}

class Inventory : public ::testing::Test {
protected:
    void SetUp() override { Qeth::Test::buildStandardMachine(machine); }

    RequestHandler& read(const std::string& request)
    {
        handler.readRequest(request);
        return handler;
    }

    MachineTree machine;
    ScopedEnvironment logs{"XDG_RUNTIME_DIR", machine.dataRoot.c_str()};
    RequestHandler handler;
};

TEST_F(Inventory, RequestItemsAreReadInOrderWithTheirFilters)
{
    read(R"({"action":"get_system_info","nonce":"n-1","query":[
        {"type":"cpu","values":["name","id"],"filters":[{"type":"t","value":"v"},{}]},
        {"values":"not a list"},
        {"type":"owner"}]})");
    EXPECT_EQ(handler.nonce, "n-1");
    ASSERT_EQ(handler.systemInfoQueries.size(), 3u);
    EXPECT_EQ(handler.systemInfoQueries[0].type, "cpu");
    EXPECT_EQ(handler.systemInfoQueries[0].values, (std::vector<std::string>{"name", "id"}));
    ASSERT_EQ(handler.systemInfoQueries[0].filters.size(), 2u);
    EXPECT_EQ(handler.systemInfoQueries[0].filters[0].type, "t");
    EXPECT_EQ(handler.systemInfoQueries[0].filters[0].value, "v");
    EXPECT_EQ(handler.systemInfoQueries[0].filters[1].type, "");
    EXPECT_EQ(handler.systemInfoQueries[1].type, "");
    EXPECT_TRUE(handler.systemInfoQueries[1].values.empty());
    EXPECT_EQ(handler.systemInfoQueries[2].type, "owner");

    RequestHandler plain;
    plain.readRequest(R"({"action":"get_system_info","query":null})");
    EXPECT_TRUE(plain.systemInfoQueries.empty());
    EXPECT_EQ(plain.nonce, "");
}

TEST_F(Inventory, DefaultContentIsTheMachineIdentity)
{
    const Json::Value content = read(R"({"action":"get_system_info","nonce":"abc"})").buildSystemInfo();
    Qeth::Base::MachineIdentity identity;
    EXPECT_EQ(content["operationSystem"].getMemberNames(), std::vector<std::string>{"name"});
    EXPECT_EQ(content["operationSystem"]["name"].asString(), "Linux");
    EXPECT_EQ(content["cpu"]["processorInfoAndFeatureBits"].asString(), identity.getProcessorInfoAndFeatureBits());
    ASSERT_EQ(content["hardDiskDrives"].size(), 1u);
    EXPECT_EQ(content["hardDiskDrives"][0].getMemberNames(), std::vector<std::string>{"serialNumber"});
    EXPECT_EQ(content["hardDiskDrives"][0]["serialNumber"].asString(), "S6PTNM0R");
    const auto interfaces = identity.getNetworkInterfaces();
    EXPECT_EQ(content.isMember("networkInterfaces"), !interfaces.empty());
    for (Json::ArrayIndex i = 0; i < content["networkInterfaces"].size(); ++i) {
        EXPECT_EQ(content["networkInterfaces"][i]["macAddress"].asString(), interfaces[i].macAddress);
        EXPECT_EQ(content["networkInterfaces"][i]["adapterName"].asString(), interfaces[i].adapterName);
        EXPECT_EQ(content["networkInterfaces"][i].size(), 4u);
    }
    EXPECT_EQ(content["nonce"].asString(), "abc");

    // No disk, no nonce: neither member.
    MachineTree diskless;
    Qeth::Test::buildStandardMachine(diskless);
    diskless.remove("/sys/block");
    RequestHandler bare;
    bare.readRequest(R"({"action":"get_system_info"})");
    const Json::Value small = bare.buildSystemInfo();
    EXPECT_FALSE(small.isMember("hardDiskDrives"));
    EXPECT_FALSE(small.isMember("nonce"));
}

TEST_F(Inventory, QueryContentHasOneInformationPerItem)
{
    const std::string items = R"("query":[{"type":"computer","values":["name","domain"]},{"type":"webcams","values":["name"]},
                                         {"type":"antivirus","values":["name"]}])";
    const Json::Value content = read(R"({"action":"get_system_info","nonce":"x",)" + items + "}").buildSystemInfo();
    EXPECT_EQ(RequestHandler::toCompactJson(content),
              R"({"informations":[{"elements":[{"values":[{"type":"name","value":"bench"},{"type":"domain","value":"example.org"}]}],"type":"computer"},)"
              R"({"elements":[{"values":[{"type":"name","value":"Integrated Camera"}]}],"type":"webcams"},)"
              R"({"elements":[],"type":"antivirus"}]})");

    RequestHandler filtered;
    filtered.readRequest(R"({"action":"get_system_info","query":[{"type":"computer","values":["name","domain"],
                              "filters":[{"type":"name","value":"other"}]},{"type":"webcams","values":["name"]},
                              {"type":"antivirus","values":["name"]}]})");
    EXPECT_EQ(filtered.buildSystemInfo(), content);
}

// A request may repeat a component without limit, yet each source of facts is read once per
// process: once read, the machine may vanish and every item is still answered as before.
TEST_F(Inventory, FactsAreReadOncePerProcessWhateverTheItems)
{
    machine.data("registry/HKEY_CURRENT_USER/Software/Microsoft/Windows/CurrentVersion/Uninstall/Mine/DisplayName.sz", "Mine");
    machine.data("securitycenter/antivirus", "displayName=Guard\nproductState=397568\n");
    const std::string components =
        R"({"type":"operatingSystem","values":["edition","version"]},{"type":"owner","values":["userName"]},)"
        R"({"type":"device","values":["product"]},{"type":"cpu","values":["name"]},)"
        R"({"type":"hardDiskDrives","values":["serialNumber","mediaType"]},{"type":"networkInterfaces","values":["name"]},)"
        R"({"type":"antivirus","values":["name","enabled"]},{"type":"firewall","values":["enabled"]},)"
        R"({"type":"webcams","values":["name"]},{"type":"computer","values":["name"]})";
    const std::string programs = R"(,{"type":"installedPrograms","values":["displayName","installDate","publisher"]})";
    const Json::Value first =
        read(R"({"action":"get_system_info","query":[)" + components + programs + "]}").buildSystemInfo()["informations"];
    ASSERT_EQ(first.size(), 11u);
    EXPECT_EQ(first[0]["elements"][0]["values"][0]["value"], "Testix GNU/Linux 7 (tern)");
    EXPECT_EQ(first[6]["elements"][0]["values"][0]["value"], "Guard");
    ASSERT_EQ(first[10]["elements"].size(), 4u);  // bash, libc6, Mine, tzdata
    EXPECT_EQ(first[10]["elements"][2]["values"][0]["value"], "Mine");

    std::filesystem::remove_all(machine.systemRoot);
    std::filesystem::remove_all(machine.dataRoot + "/registry");
    std::filesystem::remove_all(machine.dataRoot + "/securitycenter");
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += programs;
    RequestHandler again;
    again.readRequest(R"({"action":"get_system_info","query":[)" + components + twenty + "]}");
    const Json::Value later = again.buildSystemInfo()["informations"];
    ASSERT_EQ(later.size(), 30u);
    for (Json::ArrayIndex i = 0; i < 10; ++i) EXPECT_EQ(later[i], first[i]) << i;
    for (Json::ArrayIndex i = 10; i < 30; ++i) EXPECT_EQ(later[i], first[10]) << i;
}

TEST_F(Inventory, UnknownComponentStopsTheContent)
{
    read(R"({"action":"get_system_info","query":[{"type":"owner"},{"type":"Owner"}]})");
    try {
        handler.buildSystemInfo();
        FAIL() << "no error";
    } catch (const Qeth::Base::QethException& error) {
        EXPECT_EQ(error.getKey(), "systeminfo.unknown.component");
        EXPECT_EQ(error.getWhere().getLine(), 1313);
    }
}

TEST_F(Inventory, SignatureOverTheCompactContentWithTheKeyOfTheBlocks)
{
    // A 4096-bit key's text runs over two blocks.
    for (const int bits : {2048, 4096}) {
        const Key key = generateKey(bits);
        installKey(pemOf(key.get()));
        EXPECT_EQ(Qeth::Extension::responseSigningKey().size(), pemOf(key.get()).size());
        read(R"({"action":"get_system_info","tabid":7,"query":[{"type":"computer","values":["name"]}]})");
        const Json::Value content = handler.buildSystemInfo();
        const Json::Value answer = handler.buildSignedResponse(content);
        EXPECT_EQ(answer.getMemberNames(), (std::vector<std::string>{"action", "content", "securityToken", "tabid"}));
        EXPECT_EQ(answer["action"].asString(), "get_system_info");
        EXPECT_EQ(answer["tabid"].asInt(), 7);
        EXPECT_EQ(answer["content"], content);
        const auto signature = Qeth::Base::UtilConversor::base64ToBin(answer["securityToken"].asString());
        EXPECT_EQ(signature.size(), static_cast<std::size_t>(bits / 8));
        EXPECT_TRUE(verifies(key.get(), RequestHandler::toCompactJson(content), signature));
        EXPECT_FALSE(verifies(key.get(), RequestHandler::toCompactJson(content) + " ", signature));
        handler.systemInfoQueries.clear();
    }
}

TEST_F(Inventory, KeysThatAreNotReadablePemKeysCannotSign)
{
    const Key key = generateKey(2048);
    const std::string data = "data";
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    for (const std::string& text : {std::string("not a key"), std::string(), pemOf(key.get(), "secret"),
                                   std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}) {
        try {
            Qeth::Extension::signData(Qeth::Base::ByteBuffer(text), bytes, data.size());
            ADD_FAILURE() << "signed with: " << text;
        } catch (const Qeth::Extension::ExtensionException& error) {
            EXPECT_EQ(error.getKey(), "decode.private.key.error");
            EXPECT_EQ(error.getCode(), -115);
            EXPECT_EQ(error.getDescription(), "Não foi possível decodificar a chave privada.");
            EXPECT_EQ(error.getWhere().getFile(), "HideKey.cpp");
            EXPECT_EQ(error.getWhere().getFunction(), "Qeth::Extension::signData");
            EXPECT_EQ(error.getWhere().getLine(), 63);
            EXPECT_EQ(error.getExtraInfo(), "");
        }
    }
    const auto signature = Qeth::Extension::signData(Qeth::Base::ByteBuffer(pemOf(key.get())), bytes, data.size());
    EXPECT_TRUE(verifies(key.get(), data, signature));
}

TEST_F(Inventory, AKeyThatCannotSignADigestFails)
{
    // An X25519 key reads as a private key but makes no signatures.
    const Key agreement(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    ASSERT_TRUE(agreement);
    const std::string data = "data";
    try {
        Qeth::Extension::signData(Qeth::Base::ByteBuffer(pemOf(agreement.get())),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size());
        ADD_FAILURE() << "signed";
    } catch (const Qeth::Extension::ExtensionException& error) {
        EXPECT_EQ(error.getKey(), "sign.private.key.error");
        EXPECT_EQ(error.getCode(), -116);
        EXPECT_EQ(error.getWhere().getFile(), "HideKey.cpp");
        EXPECT_EQ(error.getWhere().getLine(), 74);
    }
}

}  // namespace
