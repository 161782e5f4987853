// The library search: the module map for Windows paths, bare names in the program's and the current
// directory, local paths, and the errors of files that are missing or no library.
#include "platform/Platform.h"
#include "platform/kernel32/WinLibrary.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using Qeth::Test::ScopedEnvironment;
using Qeth::Test::TempDirectory;

using AnswerFunction = int (*)();

// The answer of a loaded test module, or 0 when it did not load. The module is freed again.
int answerOf(const std::string& name)
{
    HMODULE module = LoadLibraryA(name.c_str());
    if (module == nullptr) return 0;
    const auto answer = reinterpret_cast<AnswerFunction>(GetProcAddress(module, "qethTestModuleAnswer"));
    const int value = answer != nullptr ? answer() : -1;
    EXPECT_TRUE(FreeLibrary(module));
    return value;
}

// The error of a load that must fail.
DWORD failureOf(const std::string& name)
{
    SetLastError(ERROR_SUCCESS);
    HMODULE module = LoadLibraryExA(name.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module != nullptr) {
        FreeLibrary(module);
        return ERROR_SUCCESS;
    }
    return GetLastError();
}

class LibrarySearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ofstream(root.path() + "/modules.map")
            << "# Windows modules and the local libraries that stand in for them\n"
            << "\n"
            << "C:\\Windows\\System32\\DXSafePKCS11.dll = " << QETH_TEST_MODULE_1 << "\n"
            << "   c:/windows/syswow64/etpkcs11.dll=" << QETH_TEST_MODULE_2 << "   \n"
            << "C:\\Program Files\\Vendor\\a=b.dll = " << QETH_TEST_MODULE_2 << "\n"
            << "# C:\\Windows\\System32\\commented.dll = " << QETH_TEST_MODULE_1 << "\n"
            << "C:\\Windows\\System32\\no-equals-sign.dll " << QETH_TEST_MODULE_1 << "\n"
            << "C:\\Windows\\System32\\missing.dll = " << root.path() << "/missing.so\n";
    }

    TempDirectory root;
    ScopedEnvironment rootVariable{"QETH_PLATFORM_ROOT", root.path().c_str()};
};

TEST_F(LibrarySearch, WindowsPathsLoadThroughTheModuleMap)
{
    struct Case {
        const char* path;
        int answer;
    };
    const Case cases[] = {
        {"C:/Windows/System32/DXSafePKCS11.dll", 1},
        {"C:\\Windows\\System32\\DXSafePKCS11.dll", 1},
        {"c:\\WINDOWS\\system32/dxsafepkcs11.DLL", 1},
        {"C:\\WINDOWS\\SysWOW64\\eTPKCS11.dll", 2},
        // Split at the first "=": the Windows side holds none.
        {"C:\\Program Files\\Vendor\\a", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(answerOf(c.path), c.answer) << c.path;

    struct Failure {
        const char* path;
        DWORD error;
    };
    const Failure failures[] = {
        {"C:\\Windows\\System32\\eTPKCS11.dll", ERROR_MOD_NOT_FOUND},      // not in the map
        {"C:\\Windows\\System32\\commented.dll", ERROR_MOD_NOT_FOUND},     // a comment line
        {"C:\\Windows\\System32\\no-equals-sign.dll", ERROR_MOD_NOT_FOUND},
        {"C:\\Windows\\System32\\missing.dll", ERROR_MOD_NOT_FOUND},       // mapped to a missing file
        {"\\\\server\\share\\DXSafePKCS11.dll", ERROR_MOD_NOT_FOUND},      // backslashes, no drive
    };
    for (const Failure& f : failures) EXPECT_EQ(failureOf(f.path), f.error) << f.path;
}

TEST_F(LibrarySearch, LocalModulePathAnswersThroughTheSameMap)
{
    using Qeth::Platform::localModulePath;
    EXPECT_EQ(localModulePath("C:/WINDOWS/System32/dxsafepkcs11.dll"), QETH_TEST_MODULE_1);
    EXPECT_EQ(localModulePath("C:\\Windows\\SysWOW64\\eTPKCS11.dll"), QETH_TEST_MODULE_2);
    EXPECT_EQ(localModulePath("C:\\Windows\\System32\\eTPKCS11.dll"), "");
    EXPECT_EQ(localModulePath("/usr/lib/x.so"), "/usr/lib/x.so");
    EXPECT_EQ(localModulePath("x.dll"), "x.dll");

    // Without a map every Windows path is unmapped.
    std::filesystem::remove(root.path() + "/modules.map");
    EXPECT_EQ(localModulePath("C:/Windows/System32/DXSafePKCS11.dll"), "");
    EXPECT_EQ(failureOf("C:/Windows/System32/DXSafePKCS11.dll"), ERROR_MOD_NOT_FOUND);
}

TEST_F(LibrarySearch, LocalPathsLoadAsGiven)
{
    EXPECT_EQ(answerOf(QETH_TEST_MODULE_2), 2);

    const std::string text = root.path() + "/notes.dll";
    std::ofstream(text) << "not a library\n";
    struct Failure {
        std::string path;
        DWORD error;
    };
    const Failure failures[] = {
        {root.path() + "/absent.so", ERROR_MOD_NOT_FOUND},
        {root.path() + "/absent/x.so", ERROR_MOD_NOT_FOUND},
        {text, ERROR_BAD_EXE_FORMAT},
        {root.path(), ERROR_BAD_EXE_FORMAT},  // a directory
    };
    for (const Failure& f : failures) EXPECT_EQ(failureOf(f.path), f.error) << f.path;
}

// Bare names: the program's directory first, then the current directory, then the system.
class BareNameSearch : public LibrarySearch {
protected:
    void SetUp() override
    {
        LibrarySearch::SetUp();
        ASSERT_EQ(::getcwd(previous, sizeof previous), previous);
        ASSERT_EQ(::chdir(current.path().c_str()), 0);
    }
    void TearDown() override
    {
        std::filesystem::remove(inProgramDirectory);
        EXPECT_EQ(::chdir(previous), 0);
    }

    static std::string programDirectory() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

    const std::string name = "qeth-search-" + std::to_string(::getpid()) + ".dll";
    const std::string inProgramDirectory = programDirectory() + "/" + name;
    TempDirectory current;
    char previous[4096] = {};
};

TEST_F(BareNameSearch, ProgramDirectoryComesBeforeTheCurrentDirectory)
{
    EXPECT_EQ(failureOf(name), ERROR_MOD_NOT_FOUND);

    std::filesystem::copy_file(QETH_TEST_MODULE_2, current.path() + "/" + name);
    EXPECT_EQ(answerOf(name), 2);

    std::filesystem::copy_file(QETH_TEST_MODULE_1, inProgramDirectory);
    EXPECT_EQ(answerOf(name), 1);

    std::filesystem::remove(inProgramDirectory);
    EXPECT_EQ(answerOf(name), 2);

    // The first file found decides, even when it is no library.
    std::ofstream(inProgramDirectory) << "downloaded page, not a library\n";
    EXPECT_EQ(failureOf(name), ERROR_BAD_EXE_FORMAT);
}

TEST_F(BareNameSearch, SystemLibrariesAndBuiltInModulesStillLoad)
{
    HMODULE libc = LoadLibraryA("libc.so.6");
    ASSERT_NE(libc, nullptr);
    EXPECT_NE(GetProcAddress(libc, "strlen"), nullptr);
    EXPECT_TRUE(FreeLibrary(libc));

    // A file of that name in the current directory is not the built-in module.
    std::ofstream(current.path() + "/ncrypt.dll") << "not a library\n";
    HMODULE ncrypt = LoadLibraryA("Ncrypt.dll");
    ASSERT_NE(ncrypt, nullptr);
    EXPECT_NE(GetProcAddress(ncrypt, "NCryptSignHash"), nullptr);
    EXPECT_TRUE(FreeLibrary(ncrypt));
}

TEST(ProcessKind, TheProcessIsNativeNotWow64)
{
    BOOL wow64 = TRUE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
    EXPECT_EQ(wow64, FALSE);
    EXPECT_FALSE(IsWow64Process(GetCurrentProcess(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(IsWow64Process(reinterpret_cast<HANDLE>(0x1234), &wow64));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
