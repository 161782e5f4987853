// The registered PKCS#11 modules: p11-kit's module files read without loading anything, the
// user's own tables, and loading that runs only a registered, safely owned library.
#include "platform/kernel32/ModuleRegistry.h"

#include "tests/support/ScopedCurrentDirectory.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qeth::Test;
namespace fs = std::filesystem;
using Qeth::Platform::loadRegisteredModule;
using Qeth::Platform::refusedModuleReason;

namespace {

void writeText(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Places below one temporary folder: system files in etc/ and share/, the user's in user/.
struct Places {
    TempDirectory temp;
    Qeth::Platform::P11KitPlaces places;
    Places()
    {
        places.systemConfig = temp.path() + "/etc/pkcs11.conf";
        places.systemFolders = {temp.path() + "/etc/modules", temp.path() + "/share/modules"};
        places.userConfig = temp.path() + "/user/pkcs11.conf";
        places.userFolder = temp.path() + "/user/modules";
        places.modulePath = "/lib/pkcs11";
        for (const std::string& folder : {places.systemFolders[0], places.systemFolders[1], places.userFolder})
            fs::create_directories(folder);
    }
    std::vector<std::string> modules() const
    {
        auto found = Qeth::Platform::p11KitModules(places);
        std::sort(found.begin(), found.end());
        return found;
    }
};

TEST(P11KitModulesTest, ModuleFilesNameTheirLibrariesWithoutLoadingThem)
{
    Places p;
    const std::string etc = p.places.systemFolders[0];
    const std::string share = p.places.systemFolders[1];
    writeText(share + "/relative.module", "# a comment\nmodule: vendor-pkcs11.so\npriority: 1\n");
    writeText(share + "/absolute.module", "  module :  /opt/vendor/libvendor.so  \n");
    writeText(share + "/blank.module", "module:\n");
    writeText(share + "/remote.module", "remote: |ssh host p11-kit remote /x.so\n");
    writeText(share + "/_odd-name", "module: /opt/odd.so\n");  // p11-kit still reads a badly named file
    writeText(share + "/twice.module", "module: /opt/first.so\nmodule: /opt/second.so\n");  // the last line counts
    // /etc's file of a name comes before the package's.
    writeText(share + "/shadowed.module", "module: /opt/package.so\n");
    writeText(etc + "/shadowed.module", "module: /opt/admin.so\n");
    EXPECT_EQ(p.modules(), (std::vector<std::string>{"/lib/pkcs11/vendor-pkcs11.so", "/opt/admin.so", "/opt/odd.so",
                                                     "/opt/second.so", "/opt/vendor/libvendor.so"}));
}

TEST(P11KitModulesTest, TheUsersFilesComeFirstUnlessTheConfigurationSaysOtherwise)
{
    Places p;
    const std::string share = p.places.systemFolders[1];
    writeText(share + "/system.module", "module: /opt/system.so\n");
    writeText(share + "/hidden.module", "module: /opt/hidden.so\n");
    writeText(share + "/kept.module", "module: /opt/kept.so\n");
    writeText(p.places.userFolder + "/hidden.module", "module:\n");  // an empty value drops the system's
    writeText(p.places.userFolder + "/kept.module", "disable-in: firefox\n");  // no module line: the system's stands
    writeText(p.places.userFolder + "/mine.module", "module: /home/u/lib/mine.so\n");
    const std::vector<std::string> merged = {"/home/u/lib/mine.so", "/opt/kept.so", "/opt/system.so"};
    EXPECT_EQ(p.modules(), merged);

    struct Case {
        const char* systemConfig;
        const char* userConfig;
        std::vector<std::string> modules;
    } cases[] = {
        {"user-config: merge\n", "", merged},
        {"user-config: none\n", "user-config: merge\n", {"/opt/hidden.so", "/opt/kept.so", "/opt/system.so"}},
        {"user-config: only\n", "", {"/home/u/lib/mine.so"}},
        {"", "user-config: only\n", {"/home/u/lib/mine.so"}},
        {"user-config: sometimes\n", "", {}},
        {"user-config: sometimes\n", "user-config: merge\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.systemConfig) + "|" + c.userConfig);
        writeText(p.places.systemConfig, c.systemConfig);
        writeText(p.places.userConfig, c.userConfig);
        EXPECT_EQ(p.modules(), c.modules);
    }
    fs::remove(p.places.systemConfig);
    fs::remove(p.places.userConfig);

    // Files that are not the user's own register nothing.
    ::chmod(p.places.userFolder.c_str(), 0777);
    EXPECT_EQ(p.modules(), (std::vector<std::string>{"/opt/hidden.so", "/opt/kept.so", "/opt/system.so"}));
    ::chmod(p.places.userFolder.c_str(), 0755);
    ::chmod((p.places.userFolder + "/mine.module").c_str(), 0666);
    EXPECT_EQ(p.modules(), (std::vector<std::string>{"/opt/kept.so", "/opt/system.so"}));

    // Without per-user files (root) only the system's count.
    p.places.userFolder.clear();
    p.places.userConfig.clear();
    EXPECT_EQ(p.modules(), (std::vector<std::string>{"/opt/hidden.so", "/opt/kept.so", "/opt/system.so"}));
}

TEST(P11KitModulesTest, RootReadsNoPerUserFiles)
{
    const Qeth::Platform::P11KitPlaces places = Qeth::Platform::p11KitPlaces();
    EXPECT_EQ(places.modulePath, QETH_P11KIT_MODULE_PATH_FOR_TEST);
    if (::getuid() == 0) {
        EXPECT_EQ(places.userFolder, "");
    } else {
        ScopedEnvironment config("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(Qeth::Platform::p11KitPlaces().userFolder, "/cfg/pkcs11/modules");
    }
}

// Copies of the marker library in a private folder, each loaded at most once; a data root of
// the test's own whose module map registers what the test names.
class RegisteredModuleTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root.path() + "/smartcards"); }

    std::string copy(const std::string& name, const std::string& folder = "")
    {
        const std::string target = (folder.empty() ? libraries.path() : folder) + "/" + name;
        fs::create_directories(fs::path(target).parent_path());
        fs::copy_file(QETH_MARKER_MODULE, target, fs::copy_options::overwrite_existing);
        return target;
    }
    void registerIn(const std::string& table, const std::string& line)
    {
        std::ofstream(root.path() + "/" + table, std::ios::app) << line << "\n";
    }
    // Loads `path`; whether the library's code ran.
    bool loads(const std::string& path, DWORD& error)
    {
        fs::remove(marker);
        HMODULE module = loadRegisteredModule(path);
        error = module == nullptr ? GetLastError() : 0;
        if (module != nullptr) FreeLibrary(module);
        return fs::exists(marker);
    }

    TempDirectory root, libraries, work;
    std::string marker = work.path() + "/ran";
    ScopedEnvironment rootVariable{"QETH_PLATFORM_ROOT", root.path().c_str()};
    ScopedEnvironment markerVariable{"QETH_MARKER_FILE", marker.c_str()};
};

TEST_F(RegisteredModuleTest, OnlyModulesThatTheUsersTablesOrP11KitNameAreLoaded)
{
    const std::string mapped = copy("mapped.so");
    const std::string linked = libraries.path() + "/link-to-mapped.so";
    fs::create_symlink(mapped, linked);
    const std::string throughLink = copy("through-link.so");
    fs::create_symlink(throughLink, libraries.path() + "/registered-link.so");
    const std::string csp = copy("csp.so");
    const std::string windows = copy("windows.so");
    const std::string download = copy("invoice.pdf", work.path() + "/Downloads");
    registerIn("modules.map", "C:\\Windows\\System32\\vendor.dll = " + mapped);
    registerIn("modules.map", "C:\\Windows\\System32\\linked.dll = " + libraries.path() + "/registered-link.so");
    registerIn("modules.map", "C:\\Windows\\System32\\mapped-windows.dll = " + windows);
    registerIn("smartcards/csps", "Example CSP = " + csp);

    struct Case {
        std::string path;
        bool runs;
        DWORD error;
    } cases[] = {
        {mapped, true, 0},
        {linked, true, 0},  // real paths are compared, not texts
        {throughLink, true, 0},
        {csp, true, 0},
        {"C:/WINDOWS/System32/MAPPED-WINDOWS.DLL", true, 0},
        {download, false, ERROR_ACCESS_DENIED},
        {"Downloads/invoice.pdf", false, ERROR_ACCESS_DENIED},
        {"invoice.pdf", false, ERROR_ACCESS_DENIED},  // a bare name found in the current folder
        {"C:\\Windows\\System32\\unmapped.dll", false, ERROR_MOD_NOT_FOUND},
        {work.path() + "/absent.so", false, ERROR_MOD_NOT_FOUND},
        {"", false, ERROR_MOD_NOT_FOUND},
    };
    const ScopedCurrentDirectory current(work.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::optional<ScopedCurrentDirectory> intoDownloads;
        if (c.path == "invoice.pdf") intoDownloads.emplace(work.path() + "/Downloads");
        DWORD error = 0;
        EXPECT_EQ(loads(c.path, error), c.runs);
        EXPECT_EQ(error, c.error);
        const std::string refusal = download + " is not a registered module (no p11-kit module file nor table of "
                                               "the user names it)";
        EXPECT_EQ(refusedModuleReason(), c.error == ERROR_ACCESS_DENIED ? refusal : "");
    }
}

TEST_F(RegisteredModuleTest, ARegisteredModuleLoadsOnlyWhenItAndItsFolderAreSafelyOwned)
{
    const std::string shared = libraries.path() + "/shared";
    const std::string groupWritable = copy("group-writable.so");
    const std::string inOpenFolder = copy("in-open-folder.so", shared);
    const std::string safe = copy("safe.so");
    for (const std::string& path : {groupWritable, inOpenFolder, safe})
        registerIn("modules.map", "C:\\Vendor\\" + fs::path(path).filename().string() + " = " + path);
    ::chmod(groupWritable.c_str(), 0664);
    ::chmod(shared.c_str(), 01777);

    struct Case {
        std::string path;
        std::string refusal;
    };
    std::vector<Case> all = {
        {safe, ""},
        {groupWritable, groupWritable + " is writable by group or others"},
        {inOpenFolder, "its folder " + shared + " is writable by group or others"},
    };
    if (::geteuid() == 0) {
        // Another user's library in a folder of its own, both closed to others.
        const std::string foreignFolder = libraries.path() + "/foreign";
        const std::string foreign = copy("foreign.so", foreignFolder);
        registerIn("modules.map", "C:\\Vendor\\foreign.so = " + foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        all.push_back({foreign, foreign + " is owned by another user"});
        const std::string mine = copy("mine.so", foreignFolder);
        registerIn("modules.map", "C:\\Vendor\\mine.so = " + mine);
        ASSERT_EQ(::chown(foreignFolder.c_str(), 65534, 65534), 0);
        all.push_back({mine, "its folder " + foreignFolder + " is owned by another user"});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(c.path);
        DWORD error = 0;
        EXPECT_EQ(loads(c.path, error), c.refusal.empty());
        EXPECT_EQ(error, c.refusal.empty() ? 0 : ERROR_ACCESS_DENIED);
        EXPECT_EQ(refusedModuleReason(), c.refusal);
    }
}

TEST_F(RegisteredModuleTest, P11KitsSystemModulesAreRegistered)
{
    // The SoftHSM2 and OpenSC packages install module files of p11-kit's.
    const auto registered = Qeth::Platform::registeredModules();
    for (const char* module : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/" QETH_LIBRARY_ARCHITECTURE "/opensc-pkcs11.so"}) {
        if (!fs::exists(module)) continue;
        SCOPED_TRACE(module);
        EXPECT_EQ(registered.count(fs::canonical(module).string()), 1u);
    }
    EXPECT_EQ(Qeth::Platform::moduleFile("opensc-pkcs11.so"),
              fs::exists(QETH_P11KIT_MODULE_PATH_FOR_TEST "/opensc-pkcs11.so")
                  ? fs::canonical(QETH_P11KIT_MODULE_PATH_FOR_TEST "/opensc-pkcs11.so").string()
                  : std::string());
}

}  // namespace
