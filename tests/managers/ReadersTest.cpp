// "list_readers" through the built host against a pcscd that the test starts, with the vpcd
// virtual readers and a vicc card whose ATR the card-type table names.
#include "PcscDaemon.h"
#include "TestPki.h"
#include "tests/e2e/HostRunner.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Qeth::Test;

namespace {

std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace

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
