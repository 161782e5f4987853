/*
 * Runs the real host through `HostRunner` and sends it JSON requests through `ask`. It checks the
 * exit code and the parsed answer, and it checks that the answer's token verifies against the
 * public key built into the test. Requests without a query list get the default identity, and
 * requests with one get one entry per requested component, in request order. Both inventory errors
 * and other exceptions come back as JSON answers with exit code 0.
 */
#include "platform/Platform.h"
#include "tests/support/HostRunner.h"
#include "tests/support/SignedAnswer.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace {

using Qeth::Test::Answer;
using Qeth::Test::HostRunner;
using Qeth::Test::ask;

// Every verification uses the public key fixed at build time by `QETH_SIGNING_PUBLIC_KEY`.
void expectVerifiedToken(const Answer& answer) { Qeth::Test::expectVerifiedToken(answer, QETH_SIGNING_PUBLIC_KEY); }

// With no `query` list the host answers with its default content. `action` and `tabid` are echoed
// back, the nonce comes back inside the content, and the processor signature is exactly 8
// characters long.
TEST(InventoryHost, DefaultIdentitySignedWithTheBuildKey)
{
    HostRunner host;
    const Answer answer = ask(host, R"({"action":"get_system_info","tabid":12,"nonce":"n-7"})");
    EXPECT_EQ(answer.exitCode, 0);
    EXPECT_EQ(answer.value["action"].asString(), "get_system_info");
    EXPECT_EQ(answer.value["tabid"].asInt(), 12);
    const Json::Value& content = answer.value["content"];
    EXPECT_EQ(content["operationSystem"]["name"].asString(), Qeth::Platform::operatingSystemName());
    EXPECT_EQ(content["cpu"]["processorInfoAndFeatureBits"].asString().size(), 8u);
    EXPECT_EQ(content["nonce"].asString(), "n-7");
    expectVerifiedToken(answer);
}

// Every component is asked for all its fields. The answer must list one entry per component in the
// same order, and every returned pair must name a field that was requested for that component.
TEST(InventoryHost, EveryComponentWithAllItsFieldsOnThisMachine)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> components = {
        {"operatingSystem", {"edition", "architecture", "productId", "version", "buildNumber"}},
        {"owner", {"userName"}},
        {"device", {"manufacturer", "product", "version", "serialNumber"}},
        {"cpu", {"id", "manufacturer", "name", "version", "processorInfoAndFeatureBits"}},
        {"hardDiskDrives", {"model", "serialNumber", "mediaType"}},
        {"networkInterfaces", {"name", "displayName", "macAddress", "adapterName", "manufacturer", "description", "type"}},
        {"installedPrograms", {"displayName", "version", "publisher", "installationContext", "installLocation", "displayIcon",
                               "architecture", "installDate"}},
        {"antivirus", {"name", "enabled", "updated"}},
        {"firewall", {"enabled"}},
        {"webcams", {"name", "manufacturer", "device"}},
        {"computer", {"manufacturer", "domain", "model", "name"}}};
    Json::Value request(Json::objectValue);
    request["action"] = "get_system_info";
    for (const auto& [type, fields] : components) {
        Json::Value item(Json::objectValue);
        item["type"] = type;
        // Appending to a member that does not exist yet turns it into an array, so each item gets
        // its `values` list without any set-up.
        for (const std::string& field : fields) item["values"].append(field);
        request["query"].append(item);
    }
    HostRunner host;
    const Answer answer = ask(host, Json::writeString(Json::StreamWriterBuilder(), request));
    EXPECT_EQ(answer.exitCode, 0);
    // An `ASSERT` here stops the test before it indexes a missing `content`, and the message shows
    // the first 600 characters of the raw answer.
    ASSERT_EQ(answer.value["action"].asString(), "get_system_info") << answer.text.substr(0, 600);
    const Json::Value& informations = answer.value["content"]["informations"];
    ASSERT_EQ(informations.size(), components.size());
    for (Json::ArrayIndex i = 0; i < informations.size(); ++i) {
        EXPECT_EQ(informations[i]["type"].asString(), components[i].first);
        EXPECT_TRUE(informations[i]["elements"].isArray());
        for (const Json::Value& element : informations[i]["elements"])
            for (const Json::Value& pair : element["values"])
                EXPECT_NE(std::find(components[i].second.begin(), components[i].second.end(), pair["type"].asString()),
                          components[i].second.end());
    }
    // Indices 1, 8 and 6 follow the order of `components`: `owner`, `firewall` and
    // `installedPrograms`.
    const struct passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(informations[1]["elements"][0]["values"][0]["value"].asString(), user->pw_name);
    EXPECT_EQ(informations[8]["elements"].size(), 1u);  // the firewall answers one row
    EXPECT_FALSE(informations[6]["elements"].empty()) << "the dpkg database lists installed programs";
    expectVerifiedToken(answer);
}

// Builds the whole error object that the host must send for an inventory error. `tabid` 4 matches
// the requests below, `code` is always `"-1"`, and `where` names the source file, function and
// position that raised the error.
Json::Value expectedError(const std::string& key, const std::string& function, int line)
{
    Json::Value error(Json::objectValue);
    error["action"] = std::string(QETH_BRAND) + "_error";
    error["tabid"] = 4;
    error["version"] = "2.10.0";
    error["os"] = Qeth::Platform::operatingSystemName();
    error["description"] = "O campo configurado é desconhecido.";
    error["key"] = key;
    error["code"] = "-1";
    error["where"]["file"] = "SystemComponent_windows.cpp";
    error["where"]["function"] = function;
    error["where"]["line"] = line;
    return error;
}

// Inventory errors are compared as whole objects, so any extra or missing member fails the test.
TEST(InventoryHost, BadComponentsFieldsAndValuesAreAnsweredAsErrors)
{
    HostRunner host;
    EXPECT_EQ(ask(host, R"({"action":"get_system_info","tabid":4,"query":[{"type":"disk","values":["model"]}]})").value,
              expectedError("systeminfo.unknown.component", "Qeth::Base::SystemComponentFactory::CreateComponent", 1313));
    EXPECT_EQ(ask(host, R"({"action":"get_system_info","tabid":4,"query":[{"type":"networkInterfaces","values":["speed"]}]})").value,
              expectedError("systeminfo.unknown.field", "Qeth::Base::NetworkInterfacesComponent::fieldsToColumns", 891));

    // A product state that is no number, from the Security Center's data file.
    const std::string file = host.directory() + "/platform/securitycenter/antivirus";
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << "displayName=Broken\nproductState=on\n";
    const Answer broken = ask(host, R"({"action":"get_system_info","tabid":4,"query":[{"type":"antivirus","values":["name","enabled"]}]})");
    EXPECT_EQ(broken.exitCode, 0);
    // A plain standard exception comes back with key `"std::exception"`, code `"0"`, its own
    // message as the description and no `where`, and the exit code is still 0.
    EXPECT_EQ(broken.value["key"].asString(), "std::exception");
    EXPECT_EQ(broken.value["code"].asString(), "0");
    EXPECT_EQ(broken.value["description"].asString(), "invalid stoi argument");
    EXPECT_FALSE(broken.value.isMember("where"));
}

}  // namespace
