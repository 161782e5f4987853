// Capture and finger detection through the built host, with the simulated vendor libraries
// installed from an HTTP server on 127.0.0.1 exactly as the vendors' would be.
#include "tests/extension/fingerprint/drivers/DriverTestSupport.h"
#include "tests/extension/fingerprint/drivers/SimulatedImages.h"
#include "tests/support/ScopedCurrentDirectory.h"
#include "tests/support/SignedAnswer.h"
#include "tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

using Qeth::Test::Answer;
using Qeth::Test::SimulatedScanners;

namespace {

const std::vector<std::pair<std::string, std::string>> downloads = {
    {"/futronic/fs88h/x32/futronic-fs88h-v1.dll", "ftrscanapi.dll"},
    {"/futronic/fs88h/x32/futronic-fs88h-dep-v1.dll", "futronic-fs88h-dep-v1.dll"},
    {"/suprema/biomini/x32/suprema-biomini-v1.dll", "suprema-biomini-v1.dll"},
    {"/hamster/dx/x32/hamster-dx-v1.dll", "hamster-dx-v1.dll"},
};

// The host runs in its own directory, its current one, where the installer writes.
class FingerprintCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        inHostDirectory.emplace(host.directory());
        for (const auto& [path, file] : downloads) {
            const std::filesystem::path target = served.path() + path;
            std::filesystem::create_directories(target.parent_path());
            std::filesystem::copy_file(std::string(QETH_SIMULATED_COMPLEMENTS) + "/" + file, target);
        }
        Qeth::Test::TestHttpServer::Options options;
        options.fileRoot = served.path();
        server = std::make_unique<Qeth::Test::TestHttpServer>(options);
        for (const std::string vendor : {"futronic", "suprema", "hamster"}) SimulatedScanners::set(vendor, "attached=0");
    }
    void TearDown() override { inHostDirectory.reset(); }

    Answer install(const std::string& name)
    {
        return Qeth::Test::ask(host, R"({"action":"install_complement_fingerprint","complementName":")" + name +
                                         R"(","complementBaseUrl":")" + server->url("/files") + R"("})");
    }
    Answer ask(const std::string& request) { return Qeth::Test::ask(host, request); }

    Qeth::Test::HostRunner host;
    Qeth::Test::TempDirectory served;
    std::unique_ptr<Qeth::Test::TestHttpServer> server;
    std::optional<Qeth::Test::ScopedCurrentDirectory> inHostDirectory;
};

void expectError(const Answer& answer, const std::string& key, const std::string& function, int line,
                 const std::string& extra = "")
{
    EXPECT_EQ(answer.exitCode, 0);
    EXPECT_EQ(answer.value["key"], key) << answer.text;
    EXPECT_EQ(answer.value["where"]["function"], function) << answer.text;
    EXPECT_EQ(answer.value["where"]["line"], line) << answer.text;
    EXPECT_EQ(answer.value["extraInfo"].asString(), extra) << answer.text;
}

}  // namespace

TEST_F(FingerprintCapture, InstallAllThenListInTheKnownOrder)
{
    SimulatedScanners::set("suprema", "attached=1");
    SimulatedScanners::set("hamster", "attached=1");
    const Answer installed = install("any");
    EXPECT_EQ(installed.exitCode, 0);
    EXPECT_EQ(server->requests(), 4);
    std::vector<std::string> entries;
    for (const Json::Value& entry : installed.value["complements"])
        entries.push_back(entry["complementName"].asString() + " " + entry["reader"].asString() + " " +
                          (entry["connected"].asBool() ? "connected" : "-") + (entry.isMember("error") ? " error" : ""));
    EXPECT_EQ(entries, (std::vector<std::string>{"futronic-fs88h-v1 Futronic-FS88H -",
                                                  "suprema-biomini-v1 Suprema-Biomi connected",
                                                  "hamster-dx-v1 Hamster-DX connected"}))
        << installed.text;

    // Installed already: nothing is fetched again, and the list answers the same.
    EXPECT_EQ(install("").value["complements"], installed.value["complements"]);
    EXPECT_EQ(server->requests(), 4);
    const Answer listed = ask(R"({"action":"get_fingerprint_installed_list","tabid":2})");
    EXPECT_EQ(listed.value["complements"], installed.value["complements"]);
    const Json::Value& suprema = listed.value["complements"][1];
    EXPECT_EQ(suprema["scanner"], "Suprema SFR500");
    EXPECT_EQ(suprema["serialNumber"], "SIM-UFS-0001");
}

TEST_F(FingerprintCapture, FutronicWinsAndItsCaptureIsSignedWithTheBmpBuiltByTheHost)
{
    install("any");
    for (const std::string vendor : {"futronic", "suprema", "hamster"})
        SimulatedScanners::set(vendor, "attached=1\nfingerOnFrom=1\nfingerOffFrom=4");
    const Answer answer = ask(R"({"action":"get_finger_print","tabid":8,"nonce":"n-1","outputFormat":"base64",)"
                              R"("wsqBitrate":0.75,"imageFormat":"BMP","detectFingerBefore":{"timeout":2},)"
                              R"("detectFingerAfter":{"timeout":"2"}})");
    ASSERT_EQ(answer.exitCode, 0);
    ASSERT_TRUE(answer.value.isMember("content")) << answer.text;
    Qeth::Test::expectVerifiedToken(answer, QETH_SIGNING_PUBLIC_KEY);
    const Json::Value& content = answer.value["content"];
    EXPECT_EQ(answer.value["action"], "get_finger_print");
    EXPECT_EQ(answer.value["tabid"], 8);
    EXPECT_EQ(answer.value["isFingerOff"], true);
    EXPECT_FALSE(content.isMember("isFingerOff"));
    EXPECT_EQ(content["score"], 2);
    EXPECT_EQ(content["nonce"], "n-1");
    EXPECT_EQ(content["date"].asString().size(), 24u);
    EXPECT_EQ(content["fingerprint"]["format"], "WSQ");
    const std::vector<unsigned char> wsq = Qeth::Test::base64Decode(content["fingerprint"]["data"].asString());
    EXPECT_EQ(std::string(wsq.begin(), wsq.end()), Qeth::Test::Simulated::wsq(320, 480, 0.75f));
    EXPECT_EQ(content["image"]["format"], "BMP");

    const std::vector<unsigned char> bmp = Qeth::Test::base64Decode(content["image"]["data"].asString());
    Qeth::Test::expectBmpOfFrame(bmp.data(), bmp.size(), 320, 480);
}

TEST_F(FingerprintCapture, WsqOnlyCaptureWithoutFingerChecks)
{
    install("suprema-biomini-v1");
    SimulatedScanners::set("suprema", "attached=1\nfingerOnFrom=0");
    const Answer answer = ask(R"({"action":"get_finger_print","complementName":"Suprema-Biomini-V1"})");
    ASSERT_TRUE(answer.value.isMember("content")) << answer.text;
    Qeth::Test::expectVerifiedToken(answer, QETH_SIGNING_PUBLIC_KEY);
    const Json::Value& content = answer.value["content"];
    EXPECT_EQ(content["scanner"], "Suprema SFR500");
    EXPECT_FALSE(content.isMember("image"));
    EXPECT_FALSE(content.isMember("nonce"));
    EXPECT_FALSE(answer.value.isMember("isFingerOff"));
    EXPECT_TRUE(SimulatedScanners::calls("suprema", "UFS_IsFingerOn").empty());
    EXPECT_FALSE(content["fingerprint"]["data"].asString().empty());
}

TEST_F(FingerprintCapture, LibrariesThatPrintLeaveTheFramedAnswerIntactOnEveryDriver)
{
    install("any");
    // Hamster DX always chatters; the others are made to. ask() fails the test unless standard
    // output holds exactly one frame of JSON.
    for (const std::string vendor : {"futronic", "suprema", "hamster"}) {
        for (const std::string other : {"futronic", "suprema", "hamster"})
            SimulatedScanners::set(other, other == vendor ? "attached=1\nfingerOnFrom=0\nchatter=1" : "attached=0");
        const Answer answer =
            ask(R"({"action":"get_finger_print","imageFormat":"bmp","detectFingerAfter":{"timeout":1}})");
        ASSERT_TRUE(answer.value.isMember("content")) << vendor << ": " << answer.text;
        Qeth::Test::expectVerifiedToken(answer, QETH_SIGNING_PUBLIC_KEY);
        EXPECT_EQ(answer.value["isFingerOff"], false) << vendor;
        EXPECT_FALSE(SimulatedScanners::calls(vendor).empty()) << vendor;
        const Answer listed = ask(R"({"action":"get_fingerprint_installed_list"})");
        EXPECT_EQ(listed.value["complements"].size(), 3u) << vendor;
    }
}

TEST_F(FingerprintCapture, FingerDetectionWithTimeoutsThatElapseAndThatDoNot)
{
    install("futronic-fs88h-v1");
    using Clock = std::chrono::steady_clock;
    struct Case {
        std::string request, control, member;
        bool value;
        double atLeast, below;
    };
    for (const Case& c : {
             Case{R"({"action":"is_finger_on","timeout":1})", "fingerOnFrom=-1", "isFingerOn", false, 1.0, 3.0},
             Case{R"({"action":"is_finger_on","timeout":5})", "fingerOnFrom=2", "isFingerOn", true, 0.0, 3.0},
             Case{R"({"action":"is_finger_off","timeout":"1"})", "fingerOnFrom=0", "isFingerOff", false, 1.0, 3.0},
             Case{R"({"action":"is_finger_off","timeout":5})", "fingerOnFrom=0\nfingerOffFrom=2", "isFingerOff", true,
                  0.0, 3.0},
         }) {
        SimulatedScanners::set("futronic", "attached=1\n" + c.control);
        const Clock::time_point start = Clock::now();
        const Answer answer = ask(c.request);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(answer.value[c.member], c.value) << c.request << " " << answer.text;
        EXPECT_TRUE(answer.value.isMember("scanner")) << answer.text;
        EXPECT_GE(elapsed, c.atLeast) << c.request;
        EXPECT_LT(elapsed, c.below) << c.request;
    }
}

TEST_F(FingerprintCapture, NoScannerOrNoFingerGetsItsError)
{
    install("any");
    const std::string manager = "Qeth::Extension::FingerprintManager::";
    expectError(ask(R"({"action":"get_finger_print"})"), "fingerprint.scanner.not.found", manager + "getFingerprint", 77);
    expectError(ask(R"({"action":"is_finger_on"})"), "fingerprint.scanner.not.found", manager + "isFingerOn", 149);
    expectError(ask(R"({"action":"is_finger_off","complementName":"any"})"), "fingerprint.scanner.not.found",
                manager + "isFingerOff", 175);

    SimulatedScanners::set("suprema", "attached=1\nfingerOnFrom=-1");
    const Answer never = ask(R"({"action":"get_finger_print","detectFingerBefore":{"timeout":1}})");
    expectError(never, "fingerprint.finger.notdetected", manager + "getFingerprint", 87);
    EXPECT_EQ(never.value["description"], "The finger is not on the reader.");
}
