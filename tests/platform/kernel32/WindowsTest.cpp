/*
 * Checks the platform layer's kernel32-style calls against Linux: how GetTempPathA chooses between
 * XDG_RUNTIME_DIR, TMPDIR and a private directory under /tmp, what CreateDirectoryA and
 * GetFileAttributesA return, the console and naming helpers, the data root, and the NUL device
 * under descriptor redirection. Each block bounds its ScopedEnvironment settings, and passing
 * nullptr leaves a variable out.
 */
#include "platform/Platform.h"
#include "platform/kernel32/Windows.h"
#include "tests/support/ScopedCurrentDirectory.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using Qeth::Test::ScopedEnvironment;

namespace {
// Returns the text GetTempPathA wrote, or "" when the call failed with 0 or answered more than
// MAX_PATH, because such an answer is the size needed rather than characters written.
std::string tempPath()
{
    char buffer[MAX_PATH];
    const DWORD length = GetTempPathA(MAX_PATH, buffer);
    return length == 0 || length > MAX_PATH ? std::string() : std::string(buffer, length);
}
}  // namespace

TEST(PlatformTempPath, PrefersRuntimeDirectoryThenTmpdir)
{
    Qeth::Test::TempDirectory runtime;
    Qeth::Test::TempDirectory tmp;
    {
        ScopedEnvironment xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
        ScopedEnvironment tmpdir("TMPDIR", tmp.path().c_str());
        // The runtime directory wins over TMPDIR and gains a trailing slash; in the next block a
        // TMPDIR that already ends in "/" gets no second one.
        EXPECT_EQ(tempPath(), runtime.path() + "/");
    }
    {
        ScopedEnvironment xdg("XDG_RUNTIME_DIR", nullptr);
        ScopedEnvironment tmpdir("TMPDIR", (tmp.path() + "/").c_str());
        EXPECT_EQ(tempPath(), tmp.path() + "/");
    }
}

TEST(PlatformTempPath, FallbackIsPrivateAndMustBeOurs)
{
    ScopedEnvironment xdg("XDG_RUNTIME_DIR", nullptr);
    ScopedEnvironment tmpdir("TMPDIR", nullptr);
    // The fallback is named after the effective user id, so euid 1000 gives "/tmp/qeth-1000/".
    const std::string expected = "/tmp/qeth-" + std::to_string(::geteuid());
    ASSERT_EQ(tempPath(), expected + "/");
    struct stat info {};
    // lstat looks at the entry itself, so a symlink placed at this path would fail S_ISDIR.
    ASSERT_EQ(::lstat(expected.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A directory that others can write to is refused.
    ASSERT_EQ(::chmod(expected.c_str(), 0777), 0);
    // Every fallback call uses this same directory, so its 0700 mode must be put back before
    // anything else in the process asks for the temp path.
    EXPECT_EQ(tempPath(), "");
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_EQ(::chmod(expected.c_str(), 0700), 0);
    EXPECT_EQ(tempPath(), expected + "/");
}

TEST(PlatformTempPath, ReportsTheSizeNeededWhenTheBufferIsSmall)
{
    Qeth::Test::TempDirectory tmp;
    ScopedEnvironment xdg("XDG_RUNTIME_DIR", tmp.path().c_str());
    char small[4];
    // The size needed counts the trailing slash and the terminator: a directory of 20 characters
    // needs 22.
    EXPECT_EQ(GetTempPathA(sizeof small, small), tmp.path().size() + 2);
}

TEST(PlatformDirectories, CreateDirectoryErrors)
{
    Qeth::Test::TempDirectory temp;
    const std::string made = temp.path() + "/made";
    ASSERT_TRUE(CreateDirectoryA(made.c_str(), nullptr));
    EXPECT_EQ(GetFileAttributesA(made.c_str()), FILE_ATTRIBUTE_DIRECTORY);
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    struct Case {
        std::string path;
        DWORD error;
    };
    std::ofstream(temp.path() + "/file") << "x";
    const Case cases[] = {
        {made, ERROR_ALREADY_EXISTS},
        {temp.path() + "/missing/child", ERROR_PATH_NOT_FOUND},
        {temp.path() + "/file/child", ERROR_PATH_NOT_FOUND},
        {"/sys/qeth-test", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Clearing the error first keeps a code left by an earlier case from passing the check.
        SetLastError(0);
        EXPECT_FALSE(CreateDirectoryA(c.path.c_str(), nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(GetFileAttributesA((temp.path() + "/nothing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesA((temp.path() + "/file").c_str()), FILE_ATTRIBUTE_NORMAL);
}

TEST(PlatformMisc, ConsoleBinaryModeAndSystemName)
{
    // _setmode returns the previous mode, so this also checks that stdin already was binary.
    EXPECT_EQ(_setmode(_fileno(stdin), _O_BINARY), _O_BINARY);
    EXPECT_EQ(_fileno(stdout), 1);
    EXPECT_EQ(Qeth::Platform::operatingSystemName(), "Linux");
}

TEST(PlatformMisc, DataRootFollowsTheEnvironment)
{
    {
        ScopedEnvironment root("QETH_PLATFORM_ROOT", "/some/root");
        EXPECT_EQ(Qeth::Platform::dataRoot(), "/some/root");
    }
    ScopedEnvironment root("QETH_PLATFORM_ROOT", nullptr);
    ScopedEnvironment xdg("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(Qeth::Platform::dataRoot(), "/data/home/qeth");
}

TEST(PlatformMisc, NulIsTheNullDeviceAndDescriptorsCanBeRedirected)
{
    Qeth::Test::TempDirectory temp;
    FILE* nul = nullptr;
    {
        const Qeth::Test::ScopedCurrentDirectory inTemp(temp.path());
        for (const char* name : {"nul", "NUL", "nul:"}) {
            ASSERT_EQ(fopen_s(&nul, name, "w"), 0) << name;
            ASSERT_NE(nul, nullptr);
            // A descriptor pointed at the stream writes nowhere, and no file "nul" appears.
            const int saved = _dup(1);
            ASSERT_GE(saved, 0);
            // Flushing first sends anything buffered for stdout to the real descriptor before
            // descriptor 1 is pointed at the device.
            std::fflush(stdout);
            ASSERT_EQ(_dup2(_fileno(nul), 1), 1);
            EXPECT_EQ(::write(1, "lost\n", 5), 5);
            ASSERT_EQ(_dup2(saved, 1), 1);
            EXPECT_EQ(_close(saved), 0);
            std::fclose(nul);
        }
        // Opening "nul" in this directory must not have created a file here.
        EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
    }

    // fopen_s returns the errno value and leaves the stream null; a null out-pointer gives EINVAL,
    // and descriptor -1 makes both _dup and _close return -1.
    EXPECT_EQ(fopen_s(&nul, (temp.path() + "/missing/file").c_str(), "r"), ENOENT);
    EXPECT_EQ(nul, nullptr);
    EXPECT_EQ(fopen_s(nullptr, "nul", "w"), EINVAL);
    EXPECT_EQ(_dup(-1), -1);
    EXPECT_EQ(_close(-1), -1);
}
