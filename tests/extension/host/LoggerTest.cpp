#include "extension/host/ExtensionException.h"
#include "extension/host/Logger.h"
#include "tests/support/HostTestEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sys/stat.h>

using Qeth::Extension::Logger;
using Qeth::Test::LogCapture;

TEST(Logger, KindOfCallerFromTheOrigin)
{
    const std::pair<std::string, std::string> cases[] = {
        {"id_unknown", "web_extension"},
        {"chrome-extension://abc/", "chrome_extension"},
        {"xxchromexx", "chrome_extension"},
        {"chrome@firefox", "chrome_extension"},
        {"addon@example.org", "firefox_extension"},
        {"{8f0e-11}", "web_extension"},
    };
    for (const auto& [origin, kind] : cases) EXPECT_EQ(Logger::logDirectoryKind(origin), kind) << origin;
}

TEST(Logger, TimestampIsUtcWithSixDigitMicroseconds)
{
    const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6})");
    EXPECT_TRUE(std::regex_match(Logger::timestamp(), form)) << Logger::timestamp();
}

TEST(Logger, WritesOneLinePerCallIntoAPrivateFile)
{
    LogCapture capture;
    Logger::log("Some::where:12", "first", 6);
    Logger::log("Some::where:13", "two\nlines", 3);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[[-0-9T:.]{26}\]\tSome::where:12: first)"))) << lines[0];
    EXPECT_EQ(capture.messages()[1], "Some::where:13: two");
    EXPECT_EQ(lines[2], "lines");

    struct stat info {};
    ASSERT_EQ(::stat(Qeth::Test::logFilePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string directory = std::filesystem::path(Qeth::Test::logFilePath()).parent_path();
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(Logger, ALineThatCannotBeWrittenIsLostQuietly)
{
    const std::string path = Qeth::Test::logFilePath();
    Logger::log("Setup:1", "make sure the log exists", 6);
    const std::string saved = path + ".saved";
    std::filesystem::rename(path, saved);
    std::filesystem::create_directory(path);  // the log file cannot be opened now
    EXPECT_NO_THROW(Logger::log("Lost:1", "lost", 6));
    std::filesystem::remove(path);
    std::filesystem::rename(saved, path);
    LogCapture capture;
    Logger::log("Back:1", "written again", 6);
    EXPECT_EQ(capture.messages(), std::vector<std::string> {"Back:1: written again"});
}

TEST(ExtensionException, RaiseLogsThenThrowsWithThePlaceAndExtra)
{
    LogCapture capture;
    try {
        Qeth::Extension::raise(Qeth::Extension::Errors::UNKNOWN_ACTION, "", "Qeth::Extension::Thing::run", 996);
        FAIL() << "no exception";
    } catch (const Qeth::Extension::ExtensionException& error) {
        EXPECT_EQ(error.getKey(), "unknown.action");
        EXPECT_EQ(error.getCode(), -1001);
        EXPECT_EQ(error.getWhere().getFile(), "LoggerTest.cpp");
        EXPECT_EQ(error.getWhere().getLine(), 996);
        EXPECT_EQ(error.getExtraInfo(), "");
        EXPECT_TRUE(error.getCallStack().empty());

        const Qeth::Extension::ExtensionException copy(error);
        EXPECT_EQ(copy.getKey(), error.getKey());
        EXPECT_EQ(copy.getWhere().getFunction(), "Qeth::Extension::Thing::run");
        // The host's extra text is not part of the full description.
        EXPECT_EQ(copy.fullDescription(),
                  " Requisição incorreta, a ação especificada é desconhecida. File: LoggerTest.cpp Function: "
                  "Qeth::Extension::Thing::run Line: 996");
    }
    EXPECT_EQ(capture.messages(),
              std::vector<std::string> {"Qeth::Extension::Thing::run:996: EXCEPTION: Qeth::Extension::Thing::run:996: "
                                        "Requisição incorreta, a ação especificada é desconhecida. : "});

    // A copy keeps the extra text and the place.
    const Qeth::Extension::ExtensionException original(
        Qeth::Base::ErrorLocation("RequestHandler.cpp", "Qeth::Extension::RequestHandler::parseJson", 1411),
        Qeth::Extension::Errors::JSON_INVALID, "* Line 1");
    const Qeth::Extension::ExtensionException copy(original);
    EXPECT_EQ(copy.getExtraInfo(), "* Line 1");
    EXPECT_EQ(copy.getCode(), -101);
    EXPECT_EQ(copy.getDescription(), "Erro ao fazer parse da requisição Json.");
    EXPECT_EQ(copy.getWhere().getFile(), "RequestHandler.cpp");
    EXPECT_EQ(copy.getWhere().getLine(), 1411);
    EXPECT_TRUE(copy.getCallStack().empty());
    EXPECT_EQ(copy.getExtra(), "");
}
