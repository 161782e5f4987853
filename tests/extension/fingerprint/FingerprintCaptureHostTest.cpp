// Capture and finger detection through the built host, with the simulated vendor libraries
// installed from an HTTP server on 127.0.0.1 exactly as the vendors' would be.
#include "tests/extension/fingerprint/drivers/DriverTestSupport.h"
#include "tests/extension/fingerprint/drivers/SimulatedImages.h"
#include "tests/support/ScopedCurrentDirectory.h"
#include "tests/support/SignedAnswer.h"
#include "tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>

using Qeth::Test::Answer;
using Qeth::Test::SimulatedScanners;

namespace {

// Each pair maps a path on the server to the simulated library copied there. Futronic is the only
// vendor with a second, dependency file, so one full install asks for four files. Its scanner
// library is served from a source file named ftrscanapi.dll.
const std::vector<std::pair<std::string, std::string>> downloads = {
    {"/futronic/fs88h/x32/futronic-fs88h-v1.dll", "ftrscanapi.dll"},
    {"/futronic/fs88h/x32/futronic-fs88h-dep-v1.dll", "futronic-fs88h-dep-v1.dll"},
    {"/suprema/biomini/x32/suprema-biomini-v1.dll", "suprema-biomini-v1.dll"},
    {"/hamster/dx/x32/hamster-dx-v1.dll", "hamster-dx-v1.dll"},
};

// The host runs in its own directory, its current one, where the installer writes.
class FingerprintCapture : public ::testing::Test {
protected:
    // The host directory becomes current first, so relative paths used by the tests resolve where
    // the installer writes. The served files are copied before the server is built on them. Every
    // vendor is then detached, so each test must attach the scanners it uses.
    void SetUp() override
    {
        // The emplaced object changes the current directory until TearDown resets it.
        inHostDirectory.emplace(host.directory());
        for (const auto& [path, file] : downloads) {
            const std::filesystem::path target = served.path() + path;
            std::filesystem::create_directories(target.parent_path());
            std::filesystem::copy_file(std::string(QETH_SIMULATED_COMPLEMENTS) + "/" + file, target);
        }
        Qeth::Test::TestHttpServer::Options options;
        options.fileRoot = served.path();
        server = std::make_unique<Qeth::Test::TestHttpServer>(options);
        // The controls for a simulated scanner are newline-separated key=value pairs, as the tests
        // below combine them.
        for (const std::string vendor : {"futronic", "suprema", "hamster"}) SimulatedScanners::set(vendor, "attached=0");
    }
    // Resetting here restores the previous current directory before the server, the served
    // directory and the host are destroyed, in reverse order of declaration.
    void TearDown() override { inHostDirectory.reset(); }

    // The base URL is the server's "/files" address. The tests pass one complement name, "any" for
    // every vendor, or an empty name to get the list again without fetching.
    Answer install(const std::string& name)
    {
        return Qeth::Test::ask(host, R"({"action":"install_complement_fingerprint","complementName":")" + name +
                                         R"(","complementBaseUrl":")" + server->url("/files") + R"("})");
    }
    Answer ask(const std::string& request) { return Qeth::Test::ask(host, request); }

    Qeth::Test::HostRunner host;
    Qeth::Test::TempDirectory served;
    std::unique_ptr<Qeth::Test::TestHttpServer> server;
    // It is optional so it can be built in SetUp, once the host's directory exists, and dropped in
    // TearDown.
    std::optional<Qeth::Test::ScopedCurrentDirectory> inHostDirectory;
};

// An exit code of 0 shows the host answered the error as an ordinary frame. extraInfo is compared
// through asString, so a missing member reads as an empty string and matches the default.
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
    // Futronic stays detached and must be listed with "-", while the other two show as connected.
    SimulatedScanners::set("suprema", "attached=1");
    SimulatedScanners::set("hamster", "attached=1");
    const Answer installed = install("any");
    EXPECT_EQ(installed.exitCode, 0);
    // Four requests, one for each entry in downloads, including Futronic's dependency.
    EXPECT_EQ(server->requests(), 4);
    std::vector<std::string> entries;
    for (const Json::Value& entry : installed.value["complements"])
        entries.push_back(entry["complementName"].asString() + " " + entry["reader"].asString() + " " +
                          (entry["connected"].asBool() ? "connected" : "-") + (entry.isMember("error") ? " error" : ""));
    // The order is the host's fixed vendor order, whatever is attached.
    EXPECT_EQ(entries, (std::vector<std::string>{"futronic-fs88h-v1 Futronic-FS88H -",
                                                  "suprema-biomini-v1 Suprema-Biomi connected",
                                                  "hamster-dx-v1 Hamster-DX connected"}))
        << installed.text;

    // Installed already: nothing is fetched again, and the list answers the same.
    EXPECT_EQ(install("").value["complements"], installed.value["complements"]);
    // The second install, with an empty name, fetched nothing: the count is still 4.
    EXPECT_EQ(server->requests(), 4);
    SimulatedScanners::set("suprema", "attached=1");
    const Answer listed = ask(R"({"action":"get_fingerprint_installed_list","tabid":2})");
    EXPECT_EQ(listed.value["complements"], installed.value["complements"]);
    // The scanner name is asked before the connection, and takes the handle the serial number uses.
    EXPECT_EQ(SimulatedScanners::calls("suprema"),
              (std::vector<std::string>{"UFS_Init", "UFS_GetScannerHandle index=0", "UFS_GetScannerType handle=7",
                                        "UFS_GetScannerNumber", "UFS_GetScannerID handle=7", "UFS_Uninit"}));
    // Index 1 is Suprema because of the fixed order checked above.
    const Json::Value& suprema = listed.value["complements"][1];
    EXPECT_EQ(suprema["scanner"], "Suprema SFR500");
    EXPECT_EQ(suprema["serialNumber"], "SIM-UFS-0001");
}

// All three scanners are attached and report a finger, and Futronic is first in the vendor order,
// so its capture is the one returned.
TEST_F(FingerprintCapture, FutronicWinsAndItsCaptureIsSignedWithTheBmpBuiltByTheHost)
{
    install("any");
    for (const std::string vendor : {"futronic", "suprema", "hamster"})
        SimulatedScanners::set(vendor, "attached=1\nfingerOnFrom=1\nfingerOffFrom=4");
    // One timeout is a number and the other a string, and the request is still accepted.
    const Answer answer = ask(R"({"action":"get_finger_print","tabid":8,"nonce":"n-1","outputFormat":"base64",)"
                              R"("wsqBitrate":0.75,"imageFormat":"BMP","detectFingerBefore":{"timeout":2},)"
                              R"("detectFingerAfter":{"timeout":"2"}})");
    ASSERT_EQ(answer.exitCode, 0);
    ASSERT_TRUE(answer.value.isMember("content")) << answer.text;
    Qeth::Test::expectVerifiedToken(answer, QETH_SIGNING_PUBLIC_KEY);
    const Json::Value& content = answer.value["content"];
    EXPECT_EQ(answer.value["action"], "get_finger_print");
    EXPECT_EQ(answer.value["tabid"], 8);
    // isFingerOff belongs to the outer answer and stays out of the signed content.
    EXPECT_EQ(answer.value["isFingerOff"], true);
    EXPECT_FALSE(content.isMember("isFingerOff"));
    EXPECT_EQ(content["score"], 2);
    EXPECT_EQ(content["nonce"], "n-1");
    // 24 characters is the length of the form checked in the next test: 4+1+2+1+2 for the date, 1
    // for T, 2+1+2+1+2 for the time, 1+3 for the milliseconds, and 1 for Z.
    EXPECT_EQ(content["date"].asString().size(), 24u);
    EXPECT_EQ(content["fingerprint"]["format"], "WSQ");
    const std::vector<unsigned char> wsq = Qeth::Test::base64Decode(content["fingerprint"]["data"].asString());
    // The WSQ bytes must equal the simulated library's output for a 320x480 frame at the requested
    // bitrate of 0.75.
    EXPECT_EQ(std::string(wsq.begin(), wsq.end()), Qeth::Test::Simulated::wsq(320, 480, 0.75f));
    EXPECT_EQ(content["image"]["format"], "BMP");

    const std::vector<unsigned char> bmp = Qeth::Test::base64Decode(content["image"]["data"].asString());
    Qeth::Test::expectBmpOfFrame(bmp.data(), bmp.size(), 320, 480);
}

TEST_F(FingerprintCapture, WsqOnlyCaptureWithoutFingerChecks)
{
    install("suprema-biomini-v1");
    SimulatedScanners::set("suprema", "attached=1\nfingerOnFrom=0");
    const std::time_t before = std::time(nullptr);
    // The name is given in mixed case here and still selects the installed Suprema complement.
    const Answer answer = ask(R"({"action":"get_finger_print","complementName":"Suprema-Biomini-V1"})");
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(answer.value.isMember("content")) << answer.text;
    Qeth::Test::expectVerifiedToken(answer, QETH_SIGNING_PUBLIC_KEY);
    const Json::Value& content = answer.value["content"];
    EXPECT_EQ(content["scanner"], "Suprema SFR500");
    // The request has no imageFormat, nonce or detection options, so the answer has no image, no
    // nonce and no isFingerOff, and no finger check or BMP call reaches the library.
    EXPECT_FALSE(content.isMember("image"));
    EXPECT_FALSE(content.isMember("nonce"));
    EXPECT_FALSE(answer.value.isMember("isFingerOff"));
    EXPECT_TRUE(SimulatedScanners::calls("suprema", "UFS_IsFingerOn").empty());
    EXPECT_TRUE(SimulatedScanners::calls("suprema", "UFS_GetCaptureImageBufferToBMP").empty());
    // The default output format: the library's WSQ image, byte for byte, in upper-case hexadecimal.
    const std::string wsq = Qeth::Test::Simulated::wsq(320, 480, 2.25f);
    EXPECT_EQ(content["fingerprint"]["data"], Qeth::Test::hexUpper(Qeth::Test::Bytes(wsq.begin(), wsq.end())));
    // The date is the time of the capture, in UTC, to the millisecond.
    const std::string date = content["date"].asString();
    ASSERT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << date;
    std::tm parts{};
    // strptime stops before ".mmmZ", which is enough because only a non-null result is required.
    // The parsed value is truncated to the second, like the std::time bounds, so a capture inside
    // the interval always falls within [before, after].
    ASSERT_NE(strptime(date.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr) << date;
    // timegm reads the fields as UTC, matching the trailing Z.
    const std::time_t stamped = timegm(&parts);
    EXPECT_GE(stamped, before) << date;
    EXPECT_LE(stamped, after) << date;
}

TEST_F(FingerprintCapture, SupremaChosenByNameDetectsBeforeItsScannerHandleIsTaken)
{
    install("suprema-biomini-v1");
    // This is the common prefix of the where.function that the Suprema driver reports.
    const std::string body = "Qeth::Extension::SupremeBiomini_3_6::ComplementSingletonSupremaBiominiv1::";
    struct Case {
        std::string action;
        std::string function;
        int line;
    };
    for (const Case& c : {Case{"is_finger_on", body + "isFingerOn::<lambda>::operator ()", 218},
                          Case{"is_finger_off", body + "isFingerOff::<lambda>::operator ()", 237}}) {
        // Attached, finger on: yet the detection asks with handle 0, before the scanner name is
        // asked for (which would take the handle), and the library refuses that handle.
        SimulatedScanners::set("suprema", "attached=1\nfingerOnFrom=0");
        // Chosen by name, detection calls UFS_IsFingerOn with handle 0. The refusal comes back as
        // scanner-not-found, with the library call named in extraInfo.
        const Answer named = ask(R"({"action":")" + c.action + R"(","complementName":"suprema-biomini-v1","timeout":1})");
        expectError(named, "fingerprint.scanner.not.found", c.function, c.line, "qeth_UFS_IsFingerOn");
        EXPECT_EQ(SimulatedScanners::calls("suprema"),
                  (std::vector<std::string>{"UFS_Init", "UFS_IsFingerOn handle=0", "UFS_Uninit"}))
            << c.action;
    }
    // Chosen automatically, the listing has taken the handle first.
    SimulatedScanners::set("suprema", "attached=1\nfingerOnFrom=0");
    // With no name given, the host selects a scanner by listing first, and that listing took
    // handle 7.
    const Answer chosen = ask(R"({"action":"is_finger_on","timeout":1})");
    EXPECT_EQ(chosen.value["isFingerOn"], true) << chosen.text;
    EXPECT_EQ(SimulatedScanners::calls("suprema", "UFS_IsFingerOn"), std::vector<std::string>{"UFS_IsFingerOn handle=7"});
    // A capture by name asks for the scanner name first, so its finger check has the handle.
    SimulatedScanners::set("suprema", "attached=1\nfingerOnFrom=0");
    const Answer captured =
        ask(R"({"action":"get_finger_print","complementName":"suprema-biomini-v1","detectFingerBefore":{"timeout":1}})");
    EXPECT_TRUE(captured.value.isMember("content")) << captured.text;
    const std::vector<std::string> calls = SimulatedScanners::calls("suprema");
    // The size is asserted before the slice so that fewer than four calls fail the test instead of
    // reading past the end.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
              (std::vector<std::string>{"UFS_Init", "UFS_GetScannerHandle index=0", "UFS_GetScannerType handle=7",
                                        "UFS_IsFingerOn handle=7"}));
}

TEST_F(FingerprintCapture, DetectionAnswersNameTheScannerOfEachDriver)
{
    install("any");
    struct Case {
        std::string vendor, scanner;
    };
    for (const Case& c : {Case{"futronic", "UNDEFINED"}, Case{"suprema", "Suprema SFR500"}, Case{"hamster", ""}}) {
        for (const std::string vendor : {"futronic", "suprema", "hamster"})
            SimulatedScanners::set(vendor, vendor == c.vendor ? "attached=1\nfingerOnFrom=0\nfingerOffFrom=1" : "attached=0");
        const Answer on = ask(R"({"action":"is_finger_on","timeout":1,"tabid":3})");
        // The whole text is compared, which also checks member order and compact form. tabid
        // echoes 3 here, and it reads 0 in the next answer, which sent none.
        EXPECT_EQ(on.text, R"({"action":"is_finger_on","isFingerOn":true,"scanner":")" + c.scanner + R"(","tabid":3})");
        const Answer off = ask(R"({"action":"is_finger_off","timeout":1})");
        EXPECT_EQ(off.text, R"({"action":"is_finger_off","isFingerOff":true,"scanner":")" + c.scanner + R"(","tabid":0})");
    }
}

TEST_F(FingerprintCapture, FailedFilesFollowTheListedComplementsInTheInstallAnswer)
{
    // Futronic's scanner library is not on the server: its dependency is then not asked for.
    std::filesystem::remove(served.path() + "/futronic/fs88h/x32/futronic-fs88h-v1.dll");
    // Suprema's library cannot be written: a folder that is not empty holds its name.
    std::filesystem::create_directories("suprema-biomini-v1.dll/inside");
    // Only Hamster is attached, so it is the only entry expected to be connected.
    SimulatedScanners::set("hamster", "attached=1");
    const Answer answer = install("any");
    EXPECT_EQ(answer.exitCode, 0);
    // The successful entry comes first and the failed ones follow in vendor order. Each failure
    // carries the host's key and its Portuguese description unchanged.
    EXPECT_EQ(answer.text,
              R"({"action":"install_complement_fingerprint","complements":[)"
              R"({"complementName":"hamster-dx-v1","connected":true,"reader":"Hamster-DX","scanner":""},)"
              R"({"complementName":"futronic-fs88h-v1","connected":false,"error":{"description":)"
              R"("Ao enviar requisição para download. Detalhes: status code = 404.","key":"network.download.request"},)"
              R"("reader":"","scanner":""},)"
              R"({"complementName":"suprema-biomini-v1","connected":false,"error":{"description":)"
              R"("Erro ao escrever arquivo. Detalhe: Is a directory","key":"file.write"},"reader":"","scanner":""}],"tabid":0})");
    // Three requests were made: Futronic's library (404, so its dependency is never asked for),
    // Suprema's and Hamster's. Suprema's bytes arrived but could not be written.
    EXPECT_EQ(server->requests(), 3);
    // Nothing of Futronic is written locally, under either file name.
    EXPECT_FALSE(std::filesystem::exists("ftrscanapi.dll"));
    EXPECT_FALSE(std::filesystem::exists("futronic-fs88h-dep-v1.dll"));
    EXPECT_TRUE(std::filesystem::is_directory("suprema-biomini-v1.dll"));
}

TEST_F(FingerprintCapture, LibrariesThatPrintLeaveTheFramedAnswerIntactOnEveryDriver)
{
    // All three are installed once. Each round then attaches a single vendor, with chatter turned
    // on.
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
        // The finger never leaves the reader, so the wait after the capture ends with isFingerOff
        // false.
        EXPECT_EQ(answer.value["isFingerOff"], false) << vendor;
        EXPECT_FALSE(SimulatedScanners::calls(vendor).empty()) << vendor;
        const Answer listed = ask(R"({"action":"get_fingerprint_installed_list"})");
        // After a chatty capture, a listing still frames all three complements.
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
        // The elapsed time in seconds must lie in [atLeast, below): a timeout that runs out lasts
        // at least its 1 s, while a finger found in time may return at once.
        double atLeast, below;
    };
    for (const Case& c : {
             // fingerOnFrom=-1 never shows a finger, so the one-second wait runs out and the
             // answer is false.
             Case{R"({"action":"is_finger_on","timeout":1})", "fingerOnFrom=-1", "isFingerOn", false, 1.0, 3.0},
             Case{R"({"action":"is_finger_on","timeout":5})", "fingerOnFrom=2", "isFingerOn", true, 0.0, 3.0},
             Case{R"({"action":"is_finger_off","timeout":"1"})", "fingerOnFrom=0", "isFingerOff", false, 1.0, 3.0},
             Case{R"({"action":"is_finger_off","timeout":5})", "fingerOnFrom=0\nfingerOffFrom=2", "isFingerOff", true,
                  0.0, 3.0},
         }) {
        SimulatedScanners::set("futronic", "attached=1\n" + c.control);
        const Clock::time_point start = Clock::now();
        const Answer answer = ask(c.request);
        // steady_clock keeps changes to the wall clock out of the measurement.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(answer.value[c.member], c.value) << c.request << " " << answer.text;
        EXPECT_TRUE(answer.value.isMember("scanner")) << answer.text;
        EXPECT_GE(elapsed, c.atLeast) << c.request;
        // The 3 s bound leaves room for the host's own start-up on top of any timeout that
        // elapses.
        EXPECT_LT(elapsed, c.below) << c.request;
    }
}

TEST_F(FingerprintCapture, NoScannerOrNoFingerGetsItsError)
{
    install("any");
    const std::string manager = "Qeth::Extension::FingerprintManager::";
    // No scanner is attached after SetUp, so with no name given the manager reports
    // scanner-not-found itself.
    expectError(ask(R"({"action":"get_finger_print"})"), "fingerprint.scanner.not.found", manager + "getFingerprint", 77);
    expectError(ask(R"({"action":"is_finger_on"})"), "fingerprint.scanner.not.found", manager + "isFingerOn", 149);
    expectError(ask(R"({"action":"is_finger_off","complementName":"any"})"), "fingerprint.scanner.not.found",
                manager + "isFingerOff", 175);

    // Chosen by name, the driver is used without asking whether its scanner is there.
    expectError(ask(R"({"action":"get_finger_print","complementName":"suprema-biomini-v1"})"),
                "fingerprint.scanner.not.found",
                "Qeth::Extension::SupremeBiomini_3_6::ComplementSingletonSupremaBiominiv1::captureFingerprint", 137);

    // Suprema is attached but never shows a finger. The capture chooses it, then fails the
    // one-second check that runs before capturing.
    SimulatedScanners::set("suprema", "attached=1\nfingerOnFrom=-1");
    const Answer never = ask(R"({"action":"get_finger_print","detectFingerBefore":{"timeout":1}})");
    expectError(never, "fingerprint.finger.notdetected", manager + "getFingerprint", 87);
    // The description is in English here, unlike the Portuguese texts of the install errors.
    EXPECT_EQ(never.value["description"], "The finger is not on the reader.");
}
