/*
 * Sets up the host test process once, before any test, and gives access to its log. A global gtest
 * environment makes a fresh directory, points TMPDIR at it, and sets the host's branding, so the
 * host code in this process logs to <dir>/marvoset/web_extension/log. LogCapture records the
 * file's size when it is made and later returns only the text appended after that point.
 */
#include "tests/support/HostTestEnvironment.h"

#include "extension/host/BuildSettings.h"
#include "tests/support/FileText.h"
#include "tests/support/LogMessages.h"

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
        // mkdtemp overwrites the trailing XXXXXX in place, so after it succeeds pattern holds the
        // name of the directory it created.
        std::string pattern = (std::filesystem::temp_directory_path() / "qeth-host-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        temporaryRoot = pattern;
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("TMPDIR", temporaryRoot.c_str(), 1);
        // The brand "marvoset" is the folder name that logFilePath builds into its path.
        Extension::Custom::brand = "marvoset";
        Extension::Custom::version = "2.10.0";
        Extension::Custom::origin = "id_unknown";
        Extension::Custom::chromeExtensionId = "undefined";
        Extension::Custom::firefoxExtensionId = "undefined";
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::error_code ignored;
        std::filesystem::remove_all(temporaryRoot, ignored);
    }
};

// Runs during static initialisation, so the environment is registered before the tests start;
// gtest takes ownership of the object.
const bool registered = (::testing::AddGlobalTestEnvironment(new HostEnvironment), true);
}  // namespace

std::string logFilePath() { return temporaryRoot + "/marvoset/web_extension/log"; }

// If no log exists yet, readText gives an empty string and start is 0, so everything written later
// counts.
LogCapture::LogCapture() : start(readText(logFilePath()).size()) {}

std::string LogCapture::text() const
{
    const std::string whole = readText(logFilePath());
    // If the file has not grown, or is now shorter than start, the capture is empty instead of an
    // out-of-range substr.
    return whole.size() > start ? whole.substr(start) : std::string();
}

std::vector<std::string> LogCapture::lines() const
{
    std::vector<std::string> result;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// logMessages removes each line's "[timestamp]\t" prefix, which makes the lines comparable with
// exact expected text.
std::vector<std::string> LogCapture::messages() const { return logMessages(text()); }

}  // namespace Qeth::Test
