// The built host, started exactly as a browser starts it: origin argument, one frame on
// standard input, one frame on standard output, exit code.
#include "tests/support/HostRunner.h"
#include "tests/support/LogMessages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <regex>

using Qeth::Test::HostRunner;
using Qeth::Test::logMessages;
using Qeth::Tools::frame;

namespace {
// Unlike Qeth::Test::compact, keeps characters outside ASCII as UTF-8, as the host writes them.
std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, value);
}
}  // namespace

TEST(Host, IsInstalledTestAnswersExactlyFourMembers)
{
    HostRunner host;
    const Qeth::Tools::HostRun run = host.run(frame(R"({"action":"is_installed_test","tabid":12})"));
    EXPECT_EQ(run.exitCode, 0);
    const std::string body = R"({"action":"is_installed_test","os":"Linux","tabid":12,"version":"2.10.0"})";
    EXPECT_EQ(run.output, frame(body));
    EXPECT_EQ(logMessages(host.log()),
              (std::vector<std::string> {"Qeth::Extension::RequestHandler::processRequest:940: Request from id_unknown",
                                         "Qeth::Extension::RequestHandler::processRequest:961: Action = is_installed_test"}));
}

TEST(Host, InvalidJsonGetsTheExactErrorAnswer)
{
    HostRunner host;
    int exitCode = -1;
    const Json::Value answer = host.ask(R"({"action":"is_installed_test",)", &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(compact(answer),
              R"({"action":"marvoset_error","code":"-101","description":"Erro ao fazer parse da requisição Json.",)"
              R"("extraInfo":"* Line 1, Column 31\n  Missing '}' or object member name\n","key":"json.invalid",)"
              R"("os":"Linux","tabid":0,"version":"2.10.0","where":{"file":"RequestHandler.cpp",)"
              R"("function":"Qeth::Extension::RequestHandler::parseJson","line":1411}})");
}

TEST(Host, UnknownActionAndWrongTypedMember)
{
    HostRunner host;
    EXPECT_EQ(compact(host.ask(R"({"action":"dance","tabid":3})")),
              R"({"action":"marvoset_error","code":"-1001","description":"Requisição incorreta, a ação especificada é desconhecida.",)"
              R"("key":"unknown.action","os":"Linux","tabid":3,"version":"2.10.0","where":{"file":"RequestHandler.cpp",)"
              R"("function":"Qeth::Extension::RequestHandler::processRequest","line":996}})");

    const Json::Value plain = host.ask(R"({"action":"is_installed_test","tabid":"three"})");
    EXPECT_EQ(plain["action"], "marvoset_error");
    EXPECT_EQ(plain["key"], "std::exception");
    EXPECT_EQ(plain["code"], "0");
    EXPECT_EQ(plain["description"], "Value is not convertible to Int.");
    EXPECT_EQ(plain["tabid"], 0);
    EXPECT_FALSE(plain.isMember("where"));
    EXPECT_FALSE(plain.isMember("extraInfo"));
}

TEST(Host, RejectedOriginsEndWithoutAnAnswer)
{
    const std::string chromeOther = "chrome-extension://" + std::string(QETH_CHROME_EXTENSION_ID) + "x/";
    struct Case {
        std::string origin;
        int line;
        std::string kind;
    };
    const Case cases[] = {
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", 71, "chrome_extension"},
        {"chrome-extension://zzz@example.org/", 71, "chrome_extension"},
        {"other-addon@example.org", 75, "firefox_extension"},
        {"{6a0b1f4e-2c3d-4e5f-8a9b-0c1d2e3f4a5b}", 80, "web_extension"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        HostRunner host;
        const auto run = host.run(frame(R"({"action":"is_installed_test"})"), c.origin.c_str());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, "");
        const std::string location = "Qeth::Extension::Custom::application_main:" + std::to_string(c.line);
        EXPECT_EQ(logMessages(host.log(c.kind)),
                  (std::vector<std::string> {location + ": EXCEPTION: " + location +
                                                 ": A Extensão não é compatível. : " + c.origin,
                                             "Qeth::Extension::Custom::application_main:95: Exception in "
                                             "application_main: A Extensão não é compatível."}));
    }
}

TEST(Host, AcceptedOrigins)
{
    const std::string chrome = "chrome-extension://" + std::string(QETH_CHROME_EXTENSION_ID) + "/";
    const std::string firefox = std::string("{x}") + QETH_FIREFOX_EXTENSION_ID + "@";
    for (const char* origin : {chrome.c_str(), firefox.c_str(), "https://example.org", "id_unknown",
                               static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(origin == nullptr ? "(no argument)" : origin);
        HostRunner host;
        const auto run = host.run(frame(R"({"action":"is_installed_test"})"), origin);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_FALSE(run.output.empty());
    }
    HostRunner host;
    host.run(frame(R"({"action":"is_installed_test"})"), nullptr);
    EXPECT_NE(host.log().find("Request from id_unknown"), std::string::npos);
}

TEST(Host, BrokenFramesEndWithExitCodeOneAndNoAnswer)
{
    const std::string cases[] = {
        "",
        std::string("\x05\x00", 2),
        std::string("\x20\x00\x00\x00", 4) + R"({"action":"is_installed_test"})",  // body one byte short
        std::string("\xFF\xFF\xFF\xFF", 4) + "{}",                                  // 4 GiB announced
    };
    for (const std::string& input : cases) {
        SCOPED_TRACE(input.size());
        HostRunner host;
        const auto run = host.run(input);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, "");
        EXPECT_NE(host.log().find("Exception in application_main: truncated frame"), std::string::npos);
    }
}

TEST(Host, AnswersEvenWhenTheLogCannotBeWritten)
{
    HostRunner host;
    const std::string blocker = host.directory() + "/not-a-directory";
    std::ofstream(blocker) << "x";
    const auto run = host.run(frame(R"({"action":"is_installed_test"})"), "id_unknown", {"TMPDIR=" + blocker});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, frame(R"({"action":"is_installed_test","os":"Linux","tabid":0,"version":"2.10.0"})"));
}

TEST(Host, TheLogFollowsNoLinkAndNoDirectoryOfAnotherUser)
{
    HostRunner host;
    const std::string directory = host.directory() + "/marvoset/web_extension";
    std::filesystem::create_directories(directory);
    const std::string target = host.directory() + "/target";
    std::ofstream(target) << "untouched";
    std::filesystem::create_symlink(target, directory + "/log");
    EXPECT_EQ(host.run(frame(R"({"action":"is_installed_test"})")).exitCode, 0);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");

    if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    HostRunner shared;
    const std::string foreign = shared.directory() + "/marvoset/web_extension";
    std::filesystem::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const auto run = shared.run(frame(R"({"action":"is_installed_test"})"));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(run.output.empty());
    EXPECT_FALSE(std::filesystem::exists(foreign + "/log"));
}

TEST(Host, PasswordNeverReachesTheLog)
{
    HostRunner host;
    host.ask(R"({"action":"unknown","certId":"AB","password":"top-secret"})");
    const std::string log = host.log();
    EXPECT_NE(log.find(R"(REQUEST: {"action":"unknown","certId":"AB","password":"********"})"), std::string::npos);
    EXPECT_EQ(log.find("top-secret"), std::string::npos);

    // Spellings that the JSON reader accepts or refuses; none may put the password in the log.
    const std::string exported = R"(REQUEST: {"action":"export_certificate","certId":"AA","password":"********"})";
    const std::pair<std::string, std::string> frames[] = {
        {R"({/*"*/"action":"export_certificate","certId":"AA","password":"TopSecret42"})", exported},
        {"{\"action\":\"export_certificate\",\"certId\":\"AA\",//\"\n\"password\":\"TopSecret42\"}", exported},
        {R"({"action":"export_certificate","certId":"AA","password":"TopSecret42)", "REQUEST: (not JSON: 68 bytes)"},
        {R"({"action":"export_certificate","certId":"AA","password":42e999999})", "REQUEST: (not JSON: 66 bytes)"},
    };
    for (const auto& [request, logged] : frames) {
        HostRunner other;
        other.ask(request);
        const std::string text = other.log();
        EXPECT_NE(text.find(logged), std::string::npos) << request << "\n" << text;
        EXPECT_EQ(text.find("TopSecret42"), std::string::npos) << request << "\n" << text;
        EXPECT_EQ(text.find("42e999999"), std::string::npos) << request << "\n" << text;
    }
}
