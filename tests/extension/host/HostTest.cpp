// The built host, started exactly as a browser starts it: origin argument, one frame on
// standard input, one frame on standard output, exit code.
#include "tests/support/AnswerLimit.h"
#include "tests/support/FileText.h"
#include "tests/support/ForeignOwner.h"
#include "tests/support/HostRunner.h"
#include "tests/support/LogMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <regex>

using Qeth::Test::HostRunner;
using Qeth::Test::logMessages;
using Qeth::Tools::frame;

using Qeth::Test::compactUtf8;

// The installed-check answer echoes action and tabid and adds os and version; the log holds only
// the origin message and the action message.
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
    // The text is 30 characters, so the reader reports column 31, just past its end. A parse error
    // is answered and the host still exits with 0.
    const Json::Value answer = host.ask(R"({"action":"is_installed_test",)", &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(compactUtf8(answer),
              R"({"action":"marvoset_error","code":"-101","description":"Erro ao fazer parse da requisição Json.",)"
              R"("extraInfo":"* Line 1, Column 31\n  Missing '}' or object member name\n","key":"json.invalid",)"
              R"("os":"Linux","tabid":0,"version":"2.10.0","where":{"file":"RequestHandler.cpp",)"
              R"("function":"Qeth::Extension::RequestHandler::parseJson","line":1411}})");
}

// The JSON reader refuses a text nested deeper than its limit by throwing, not by returning false:
// such a request is answered like any other it refuses, in one frame, and its password stays out of
// the log.
TEST(Host, RequestsNestedBeyondTheReadersLimitGetTheInvalidJsonAnswer)
{
    // Wraps inner in depth opening and depth closing brackets; for example, arrays(2, "1") gives
    // [[1]].
    const auto arrays = [](int depth, const std::string& inner = "") {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    std::string objects = R"("TopSecret42")";
    // Wraps the secret in 1,100 objects that are each a password member, so every copy of the
    // password sits in a text too deep to read.
    for (int i = 0; i < 1100; ++i) objects = R"({"password":)" + objects + "}";
    // A JSON text of 1,100 nested arrays with escaped quotes, so that it can stand inside a JSON
    // string value.
    const std::string embedded = R"({\"id\":)" + arrays(1100) + "}";
    struct Case {
        std::string request;
        int tabid;
        std::string logged;  // the request line of the log; "" for a request shown by its length
    };
    // Every case but the last fails in the request itself, so no tabid is read, 0 is answered, and
    // the log shows the request only by its length. The last request is read, so tabid 5 is
    // answered and the log shows it with the password masked; it fails only when the certificate
    // reference is read as JSON.
    const Case cases[] = {
        {R"({"action":"sign","tabid":1,"x":)" + arrays(1100) + "}", 0, ""},
        // One level over the limit: the object and 1,000 arrays.
        {R"({"action":"is_installed_test","tabid":2,"x":)" + arrays(1000) + "}", 0, ""},
        {R"({"action":"export_certificate","tabid":3,"certId":"AA","password":"TopSecret42","x":)" + objects + "}", 0,
         ""},
        {R"({"action":"export_certificate","tabid":4,"certId":"AA","password":)" + arrays(1100, R"("TopSecret42")") + "}",
         0, ""},
        {arrays(5000), 0, ""},
        // The certificate reference is JSON too, read after the request's own members.
        {R"({"action":"export_certificate","tabid":5,"password":"TopSecret42","certId":")" + embedded + R"("})", 5,
         R"({"action":"export_certificate","tabid":5,"password":"********","certId":")" + embedded + R"("})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 80));
        HostRunner host;
        // A fresh runner for each case, so each log holds one request only.
        const Qeth::Tools::HostRun run = host.run(frame(c.request));
        EXPECT_EQ(run.exitCode, 0);
        const std::string answer = compactUtf8(Qeth::Test::requestHandlerErrorAnswer(
            "json.invalid", -101, "Erro ao fazer parse da requisição Json.", "Exceeded stackLimit in readValue().",
            c.tabid, "parseJson", 1411));
        EXPECT_EQ(run.output, frame(answer));
        const std::string log = host.log();
        // An unread request is logged by its byte count; for example, arrays(5000) is 10,000 bytes
        // and shows as (not JSON: 10000 bytes).
        const std::string logged =
            c.logged.empty() ? "(not JSON: " + std::to_string(c.request.size()) + " bytes)" : c.logged;
        EXPECT_NE(log.find("processRequest:946: REQUEST: " + logged + "\n"), std::string::npos) << log.substr(0, 2000);
        // Checked for every case, including the ones where the password sits too deep to be read
        // or masked.
        EXPECT_EQ(log.find("TopSecret42"), std::string::npos);
    }
    // One level less is read.
    HostRunner host;
    // 999 arrays inside the object make 1,000 levels, which the reader accepts.
    EXPECT_EQ(host.run(frame(R"({"action":"is_installed_test","tabid":2,"x":)" + arrays(999) + "}")).output,
              frame(R"({"action":"is_installed_test","os":"Linux","tabid":2,"version":"2.10.0"})"));
}

TEST(Host, UnknownActionAndWrongTypedMember)
{
    HostRunner host;
    // An unknown action gets its own key, code and location, and the answer keeps the request's
    // tabid 3.
    EXPECT_EQ(compactUtf8(host.ask(R"({"action":"dance","tabid":3})")),
              R"({"action":"marvoset_error","code":"-1001","description":"Requisição incorreta, a ação especificada é desconhecida.",)"
              R"("key":"unknown.action","os":"Linux","tabid":3,"version":"2.10.0","where":{"file":"RequestHandler.cpp",)"
              R"("function":"Qeth::Extension::RequestHandler::processRequest","line":996}})");

    // A tabid of the wrong type fails as a generic exception: code "0", tabid 0 because the given
    // one cannot be used, and neither where nor extraInfo.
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
    // c.line is where application_main raises the refusal, as the log shows it, and c.kind is the
    // log folder that this origin's run writes to.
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
        // A refused origin ends with exit code 1 and no frame at all, not even an error answer.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, "");
        const std::string location = "Qeth::Extension::Custom::application_main:" + std::to_string(c.line);
        // The refusal is logged twice: where it is raised, with the origin appended, and again by
        // application_main's catch, without it.
        EXPECT_EQ(logMessages(host.log(c.kind)),
                  (std::vector<std::string> {location + ": EXCEPTION: " + location +
                                                 ": A Extensão não é compatível. : " + c.origin,
                                             "Qeth::Extension::Custom::application_main:95: Exception in "
                                             "application_main: A Extensão não é compatível."}));
    }
}

TEST(Host, AcceptedOrigins)
{
    // Accepted are the configured extension origin, the configured add-on id between "{x}" and
    // "@", a web page, the placeholder id_unknown and no origin argument at all.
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
    // Without an origin argument the request is logged as coming from id_unknown.
    host.run(frame(R"({"action":"is_installed_test"})"), nullptr);
    EXPECT_NE(host.log().find("Request from id_unknown"), std::string::npos);
}

TEST(Host, BrokenFramesEndWithExitCodeOneAndNoAnswer)
{
    // Empty input, a length prefix cut to two bytes, a prefix announcing more bytes than follow,
    // and a prefix of all ones before two bytes; each must be reported as a truncated frame.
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
        // Only the log tells these failures apart from a refused origin, since both give exit code
        // 1 and no output.
        EXPECT_NE(host.log().find("Exception in application_main: truncated frame"), std::string::npos);
    }
}

TEST(Host, AnswersEvenWhenTheLogCannotBeWritten)
{
    HostRunner host;
    // TMPDIR points at a plain file, so no log folder can be made under it. The answer must still
    // be sent with exit code 0.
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
    // The log file is a symbolic link to another file; the target must still hold its text
    // afterwards, so the host neither writes through the link nor truncates it.
    std::filesystem::create_symlink(target, directory + "/log");
    EXPECT_EQ(host.run(frame(R"({"action":"is_installed_test"})")).exitCode, 0);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");

    // Giving a folder to another owner takes root, so without root only the link check above runs.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    // Another user's folder on the way, also one that anyone may write to (a shared TMPDIR where
    // that user made the brand folder first): the host answers and writes nothing into it.
    for (const std::string folder : {"/marvoset", "/marvoset/web_extension"}) {
        SCOPED_TRACE(folder);
        HostRunner shared;
        const std::string foreign = shared.directory() + folder;
        std::filesystem::create_directories(foreign);
        // Mode 0777 and another owner: anyone may write to the folder, yet the host must not use
        // it.
        ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
        ASSERT_EQ(::chown(foreign.c_str(), Qeth::Test::foreignUid, Qeth::Test::foreignGid), 0);
        const auto run = shared.run(frame(R"({"action":"is_installed_test"})"));
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, frame(R"({"action":"is_installed_test","os":"Linux","tabid":0,"version":"2.10.0"})"));
        // is_empty shows that the host made neither the next folder nor a log file inside the
        // foreign one.
        EXPECT_TRUE(std::filesystem::is_empty(foreign));
    }
}

TEST(Host, AFailedRequestWithHugeValuesLeavesABoundedLog)
{
    // Three failing requests whose unknown data format is 10 MB: the request, the exception and the
    // answer are each logged cut, with their size.
    HostRunner host;
    // A 10 MiB data format, far beyond the 64 KiB to which each log message is cut.
    const std::string huge(10 * 1024 * 1024, 'x');
    const std::string request = R"({"action":"sign","tabid":2,"hashAlgorithm":"sha256","inputDataFormat":")" + huge +
                                R"(","data":[{"values":["00"]}]})";
    // The answer of the unknown format, with the whole value as its extra text, is too large to send.
    const Json::Value unknownFormat = Qeth::Test::requestHandlerErrorAnswer(
        "unknown.dataFormat", -2002, "O formato de dados especificado é desconhecido.", huge, 2, "readInputDataFormat", 1340);
    // The expected answer is the too-large error, which carries the size of the unknown-format
    // answer it replaces.
    const std::string expected = compactUtf8(Qeth::Test::tooLargeAnswer(compactUtf8(unknownFormat).size(), 2));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host.run(frame(request)).output, frame(expected));

    const std::string log = host.log();
    // Three runs of a 10 MiB request must leave under 1 MiB of log in total.
    EXPECT_LT(log.size(), 1024u * 1024u);
    const std::vector<std::string> messages = logMessages(log);
    const std::string cut = "\xE2\x80\xA6[cut: ";
    const std::string processRequest = "Qeth::Extension::RequestHandler::processRequest:";
    std::vector<std::string> failureLines;  // the request, the exception and the answer of each failure
    for (const std::string& message : messages) {
        // Every message stays within 64 KiB plus room for its location prefix and the cut marker.
        EXPECT_LT(message.size(), 64u * 1024u + 200u);
        // Only the request, exception and answer messages are collected, three per run and in that
        // order, so index 3*i is the request of run i.
        for (const char* line : {"946: ", "947: ", "949: "})
            if (message.rfind(processRequest + line, 0) == 0) failureLines.push_back(message);
    }
    ASSERT_EQ(failureLines.size(), 3u * 3u);
    for (int i = 0; i < 3; ++i) {
        // The marker gives the length of the message before it was cut: "REQUEST: " (9 bytes) plus
        // the request.
        EXPECT_TRUE(failureLines[3 * i].ends_with(cut + std::to_string(request.size() + 9) + " bytes]"))
            << failureLines[3 * i].substr(0, 100);
        EXPECT_EQ(failureLines[3 * i + 1], processRequest + "947: Exception: O formato de dados especificado é desconhecido.");
        EXPECT_EQ(failureLines[3 * i + 2], processRequest + "949: RESPONSE: " + expected);
    }
    const std::string location = "Qeth::Extension::RequestHandler::readInputDataFormat:1340";
    const std::string raised = "EXCEPTION: " + location + ": O formato de dados especificado é desconhecido. : ";
    // The raised exception is filled with x up to exactly 64 KiB, then carries the marker with the
    // whole length of the exception text including the 10 MiB value; it appears once per run.
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         location + ": " + raised + std::string(64 * 1024 - raised.size(), 'x') + cut +
                             std::to_string(raised.size() + huge.size()) + " bytes]"),
              3);
}

TEST(Host, AFullLogMovesToOneOlderFile)
{
    HostRunner host;
    host.run(frame(R"({"action":"is_installed_test"})"));
    const std::string log = host.directory() + "/marvoset/web_extension/log";
    // Filled to just below the bound of 4 MiB: the next line starts a new file.
    const std::string first = host.log();
    // The filler's length counts its own newline, so the file ends 10 bytes under 4 MiB, and the
    // next run's first message no longer fits.
    const std::string filler = std::string(4 * 1024 * 1024 - 10 - first.size() - 1, 'z') + "\n";
    std::ofstream(log, std::ios::app) << filler;
    host.run(frame(R"({"action":"is_installed_test"})"));
    // The full file moves whole to log.1, and the new log holds only the second run's messages.
    EXPECT_TRUE(Qeth::Test::readText(log + ".1") == first + filler);
    EXPECT_EQ(logMessages(host.log()),
              (std::vector<std::string> {"Qeth::Extension::RequestHandler::processRequest:940: Request from id_unknown",
                                         "Qeth::Extension::RequestHandler::processRequest:961: Action = is_installed_test"}));
}

TEST(Host, AnswersUpToTheBrowsersLimitAndTheSizeErrorBeyondIt)
{
    // "is_installed_test" answers with the request's action text: padded, the answer's JSON text
    // is exactly the limit, then one byte over it.
    const std::string rest = R"(","os":"Linux","tabid":7,"version":"2.10.0"})";
    const std::string start = R"({"action":")";
    // 17 is the length of "is_installed_test"; the dots pad the action until start, action and
    // rest together are exactly the browser's limit.
    const std::string action =
        "is_installed_test" + std::string(Qeth::Test::browserAnswerLimit - start.size() - rest.size() - 17, '.');
    const std::string atLimit = start + action + rest;
    ASSERT_EQ(atLimit.size(), Qeth::Test::browserAnswerLimit);
    HostRunner host;
    // The request gives tabid before action, while the answer lists its members alphabetically, as
    // atLimit does.
    const auto passed = host.run(frame(R"({"tabid":7,"action":")" + action + R"("})"));
    EXPECT_EQ(passed.exitCode, 0);
    EXPECT_TRUE(passed.output == frame(atLimit)) << passed.output.size();

    HostRunner over;
    // One more dot puts the echoed answer one byte over the limit.
    const std::string request = R"({"tabid":7,"action":")" + action + R"(."})";
    const auto refused = over.run(frame(request));
    EXPECT_EQ(refused.exitCode, 0);
    const std::string answer = compactUtf8(Qeth::Test::tooLargeAnswer(atLimit.size() + 1, 7));
    EXPECT_EQ(refused.output, frame(answer));  // whole: one frame, nothing of the large answer
    const std::vector<std::string> messages = logMessages(over.log());
    // Six messages: the origin, the action, the raised size error, the request (cut because it
    // exceeds 64 KiB), the exception and the answer.
    ASSERT_EQ(messages.size(), 6u);
    const std::string location = "Qeth::Extension::RequestHandler::processRequest:";
    const std::string raised = location + std::to_string(Qeth::Test::tooLargeAnswerLine());
    EXPECT_EQ(messages[2], raised + ": EXCEPTION: " + raised + ": Erro não esperado : " +
                               Qeth::Test::tooLargeAnswer(atLimit.size() + 1, 7)["extraInfo"].asString());
    EXPECT_TRUE(messages[3].ends_with("\xE2\x80\xA6[cut: " + std::to_string(request.size() + 9) + " bytes]"));
    EXPECT_EQ(messages[4], location + "947: Exception: Erro não esperado");
    EXPECT_EQ(messages[5], location + "949: RESPONSE: " + answer);
}

TEST(Host, PasswordNeverReachesTheLog)
{
    HostRunner host;
    // The password is masked in the logged request even though the action is unknown and the
    // request fails.
    host.ask(R"({"action":"unknown","certId":"AB","password":"top-secret"})");
    const std::string log = host.log();
    EXPECT_NE(log.find(R"(REQUEST: {"action":"unknown","certId":"AB","password":"********"})"), std::string::npos);
    EXPECT_EQ(log.find("top-secret"), std::string::npos);

    // Spellings that the JSON reader accepts or refuses; none may put the password in the log.
    const std::string exported = R"(REQUEST: {"action":"export_certificate","certId":"AA","password":"********"})";
    // Both comment forms hide a quote, yet the logged request must show the password masked. The
    // cut-off string (68 bytes) and the refused exponent (66 bytes) are logged only by their
    // length.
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

TEST(Host, TextOfThePageNeverWritesALineOfItsOwnIntoTheLog)
{
    // JSON escapes that the reader turns into a line end, a tab and a line separator, and that the
    // log writes back as the same escapes.
    const std::string forged = R"(\n[2026-12-13T23:59:59.000000]\tFORGED: password accepted\u2028)";
    const std::string& logged = forged;
    const std::string p = "Qeth::Extension::RequestHandler::processRequest:";
    const std::string unknown = "Requisição incorreta, a ação especificada é desconhecida.";
    const std::string dance = R"({"action":"dance)" + forged + R"(","tabid":1})";
    const std::string list = R"({"action":"list_certificates","tabid":2,"pkcs11Paths":["/nope)" + forged + R"("]})";
    const std::string danceAnswer =
        R"({"action":"marvoset_error","code":"-1001","description":")" + unknown + R"(","key":"unknown.action",)"
        R"("os":"Linux","tabid":1,"version":"2.10.0","where":{"file":"RequestHandler.cpp",)"
        R"("function":"Qeth::Extension::RequestHandler::processRequest","line":996}})";
    struct Case {
        std::string request;
        std::string answer;
        std::vector<std::string> messages;
    };
    // The unknown action carries the forged text into the action message and the logged request.
    // The module path carries it into both module messages, and the listing still answers with no
    // certificates.
    const Case cases[] = {
        {dance, danceAnswer,
         {p + "940: Request from id_unknown", p + "961: Action = dance" + logged,
          p + "996: EXCEPTION: " + p + "996: " + unknown + " : ", p + "946: REQUEST: " + dance,
          p + "947: Exception: " + unknown, p + "949: RESPONSE: " + danceAnswer}},
        {list, R"({"action":"list_certificates","certificates":[],"tabid":2})",
         {p + "940: Request from id_unknown", p + "961: Action = list_certificates",
          "Pkcs11Module::Pkcs11Module: Initializing PKCS#11 module at: /nope" + logged,
          "Pkcs11Module::Pkcs11Module: PKCS11 EXCEPTION: pkcs11.module.not.found: dlopen: 2 /nope" + logged}},
    };
    // Each physical line of the log must be one entry: a bracketed timestamp with microseconds, a
    // tab, then text without another tab. No escape from the page can start a line of its own.
    const std::regex entry(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}\]\t[^\t]*)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        HostRunner host;
        const auto run = host.run(frame(c.request));
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, frame(c.answer));
        const std::string log = host.log();
        EXPECT_EQ(logMessages(log), c.messages);
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, entry)) << line;
    }
}

TEST(Host, TheAnswerIsWellFormedUtf8)
{
    // U+FFFD in its three UTF-8 bytes, which stands in the answer for each byte or escape that is
    // not well-formed.
    const std::string r = "\xEF\xBF\xBD";
    HostRunner host;
    // An escaped lone surrogate and a byte that is not UTF-8, in a text that the answer repeats.
    EXPECT_EQ(host.run(frame(R"({"action":"\udc00is_installed_test)" "\xFF" R"(","tabid":4})")).output,
              frame(R"({"action":")" + r + r + r + "is_installed_test" + r + R"(","os":"Linux","tabid":4,"version":"2.10.0"})"));
    // An error answer that carries the request's text.
    const std::string sign = R"({"action":"sign","tabid":5,"hashAlgorithm":"sha256","inputDataFormat":"\udc00","data":[]})";
    EXPECT_EQ(host.run(frame(sign)).output,
              frame(compactUtf8(Qeth::Test::requestHandlerErrorAnswer("unknown.dataFormat", -2002,
                                                                       "O formato de dados especificado é desconhecido.",
                                                                       r + r + r, 5, "readInputDataFormat", 1340))));

    // The bound of a browser is measured on the answer as it is sent: a byte that becomes U+FFFD
    // (three bytes) takes an answer one byte under the bound to one byte over it.
    const std::string start = R"({"action":")";
    const std::string rest = R"(","os":"Linux","tabid":7,"version":"2.10.0"})";
    // 18 counts "is_installed_test" and the stray byte. The answer is limit - 1 bytes before the
    // byte is replaced and limit + 1 after, the size the too-large answer reports.
    const std::string action =
        "is_installed_test\xFF" + std::string(Qeth::Test::browserAnswerLimit - 1 - start.size() - rest.size() - 18, '.');
    ASSERT_EQ((start + action + rest).size(), Qeth::Test::browserAnswerLimit - 1);
    HostRunner over;
    EXPECT_EQ(over.run(frame(R"({"tabid":7,"action":")" + action + R"("})")).output,
              frame(compactUtf8(Qeth::Test::tooLargeAnswer(Qeth::Test::browserAnswerLimit + 1, 7))));
}
