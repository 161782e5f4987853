#include "tests/support/HostTestEnvironment.h"

#include "extension/host/BuildSettings.h"
#include "tests/support/FileText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace Qeth::Test {

namespace {
std::string temporaryRoot;

class HostEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qeth-host-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        temporaryRoot = pattern;
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("TMPDIR", temporaryRoot.c_str(), 1);
        Extension::Custom::brand = "marvoset";
        Extension::Custom::version = "2.10.0";
        Extension::Custom::origin = "id_unknown";
        Extension::Custom::chromeExtensionId = "undefined";
        Extension::Custom::firefoxExtensionId = "undefined";
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(temporaryRoot, ignored);
    }
};

const bool registered = (::testing::AddGlobalTestEnvironment(new HostEnvironment), true);
}  // namespace

std::string logFilePath() { return temporaryRoot + "/marvoset/web_extension/log"; }

LogCapture::LogCapture() : start(readText(logFilePath()).size()) {}

std::vector<std::string> LogCapture::lines() const
{
    const std::string text = readText(logFilePath());
    std::vector<std::string> result;
    std::istringstream in(text.size() > start ? text.substr(start) : std::string());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

std::vector<std::string> LogCapture::messages() const
{
    std::vector<std::string> result;
    for (const std::string& line : lines()) {
        const auto tab = line.find("]\t");
        result.push_back(line.rfind("[", 0) == 0 && tab != std::string::npos ? line.substr(tab + 2) : line);
    }
    return result;
}

}  // namespace Qeth::Test
