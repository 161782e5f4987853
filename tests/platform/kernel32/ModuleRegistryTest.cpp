// The registered PKCS#11 modules: p11-kit's module files read without loading anything, the
// user's own tables, and loading that runs only a registered, safely owned library.
#include "platform/kernel32/ModuleRegistry.h"

#include "platform/kernel32/CodeFile.h"

#include "tests/support/ForeignOwner.h"
#include "tests/support/OpenDescriptors.h"
#include "tests/support/P11KitTempPlaces.h"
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

struct Places : P11KitTempPlaces {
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
    // Nor do the user's files below a folder that others may change, safe as they are themselves:
    // neither the module files nor the configuration (which would keep the system's out).
    const std::string above = fs::path(p.places.userFolder).parent_path().string();
    writeText(p.places.userConfig, "user-config: only\n");
    ::chmod(above.c_str(), 0777);
    EXPECT_EQ(p.modules(), (std::vector<std::string>{"/opt/hidden.so", "/opt/kept.so", "/opt/system.so"}));
    ::chmod(above.c_str(), 0755);
    fs::remove(p.places.userConfig);

    // Without per-user files (root) only the system's count.
    p.places.userFolder.clear();
    p.places.userConfig.clear();
    EXPECT_EQ(p.modules(), (std::vector<std::string>{"/opt/hidden.so", "/opt/kept.so", "/opt/system.so"}));
}

// Another user who may write to the user's module folder <U> puts evil.module there, a link to a
// file of the user's that names another module, beside the user's own mine.module: the link counts
// only where nobody but root and the user could have set it. (The tests run as root, the user.)
TEST(P11KitModulesTest, TheUsersModuleFilesCountOnlyThroughLinksThatNobodyElseCouldHaveSet)
{
    if (::geteuid() != 0) GTEST_SKIP() << "links and folders of another user need root";
    struct Case {
        const char* name;
        uid_t linkOwner;
        mode_t folderMode;  // of <U>
        uid_t folderOwner;
        gid_t folderGroup;
        std::vector<std::string> modules;
        const char* refusal;  // after "the link <U>/evil.module "; "" when followed
        const char* folderRefusal;  // of <U>/mine.module, after "its folder <U> is "; "" when it is read
    } cases[] = {
        {"the user's link in the user's folder", 0, 0755, 0, 0, {"/opt/mine.so", "/opt/other.so"}, "", ""},
        {"another user's link in the user's folder", foreignUid, 0755, 0, 0, {"/opt/mine.so"}, "is owned by another user", ""},
        {"the user's link in a folder another user's group may write to", 0, 0775, 0, foreignGid, {},
         "is in the folder U, which is writable by group or others", "writable by group or others"},
        {"another user's link in a folder its group may write to", foreignUid, 0775, 0, foreignGid, {},
         "is owned by another user", "writable by group or others"},
        {"the user's link in a folder of another user's", 0, 0755, foreignUid, foreignGid, {},
         "is in the folder U, which is owned by another user", "owned by another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Places p;
        const std::string folder = fs::canonical(p.places.userFolder).string();
        const std::string link = folder + "/evil.module";
        writeText(p.temp.path() + "/notes.txt", "module: /opt/other.so\n");
        writeText(folder + "/mine.module", "module: /opt/mine.so\n");
        fs::create_symlink(p.temp.path() + "/notes.txt", link);
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner == 0 ? 0 : foreignGid), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderGroup), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        std::string refusal = c.refusal;
        if (const auto at = refusal.find(" U,"); at != std::string::npos) refusal.replace(at + 1, 1, folder);

        std::vector<std::string> notes;
        auto modules = Qeth::Platform::p11KitModules(p.places, &notes);
        std::sort(modules.begin(), modules.end());
        EXPECT_EQ(modules, c.modules);
        std::vector<std::string> noted;
        if (!refusal.empty()) noted.push_back(link + ": the link " + link + " " + refusal);
        if (*c.folderRefusal != '\0') noted.push_back(folder + "/mine.module: its folder " + folder + " is " + c.folderRefusal);
        EXPECT_EQ(notes, noted);
    }
}

// A file of the user's holds a few lines: one of 65536 bytes is read, a larger one (here a sparse
// file of 200 GB, which reading whole would exhaust memory) is skipped with a note.
TEST(P11KitModulesTest, TheUsersFilesAreReadUpToTheirBound)
{
    Places p;
    const std::string folder = p.places.userFolder;
    const std::string line = "module: /opt/edge.so\n";
    writeText(folder + "/edge.module", line + "#" + std::string(65536 - line.size() - 2, 'x') + "\n");
    ASSERT_EQ(fs::file_size(folder + "/edge.module"), 65536u);
    writeText(folder + "/past.module", "module: /opt/past.so\n");
    fs::resize_file(folder + "/past.module", 65537);
    writeText(folder + "/huge.module", "module: /opt/huge.so\n");
    fs::resize_file(folder + "/huge.module", std::uintmax_t{200} << 30);

    std::vector<std::string> notes;
    EXPECT_EQ(Qeth::Platform::p11KitModules(p.places, &notes), std::vector<std::string>{"/opt/edge.so"});
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, (std::vector<std::string>{folder + "/huge.module: it is larger than 65536 bytes",
                                                folder + "/past.module: it is larger than 65536 bytes"}));
}

// ~/.config/pkcs11 (<C>, holding pkcs11.conf and modules/) as a link to another folder: its files
// count only when nobody else could have set the link, and then as the files of its target.
TEST(P11KitModulesTest, TheUsersConfigurationFolderCountsOnlyThroughLinksThatNobodyElseCouldHaveSet)
{
    if (::geteuid() != 0) GTEST_SKIP() << "links and folders of another user need root";
    struct Case {
        const char* name;
        uid_t linkOwner;
        uid_t targetOwner;
        std::vector<std::string> modules;
        bool linkRefused;  // for the configuration file and the module folder
        bool filesRefused;  // the link followed, the configuration file and the module file refused
    } cases[] = {
        {"the user's link to a safe folder of the user's", 0, 0, {"/opt/mine.so"}, false, false},
        // Followed, but the files there are not safe from their folder's owner.
        {"the user's link to a folder of another user's", 0, foreignUid, {"/opt/system.so"}, false, true},
        {"another user's link to a safe folder of the user's", foreignUid, 0, {"/opt/system.so"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Places p;
        const std::string config = fs::canonical(fs::path(p.places.userFolder).parent_path()).string();
        const std::string target = p.temp.path() + "/elsewhere";
        writeText(p.places.systemFolders[1] + "/system.module", "module: /opt/system.so\n");
        // "only" keeps the system's module out when the user's configuration counts.
        writeText(target + "/pkcs11.conf", "user-config: only\n");
        writeText(target + "/modules/mine.module", "module: /opt/mine.so\n");
        fs::remove_all(config);
        fs::create_directory_symlink(target, config);
        ASSERT_EQ(::lchown(config.c_str(), c.linkOwner, c.linkOwner == 0 ? 0 : foreignGid), 0);
        ASSERT_EQ(::chown(target.c_str(), c.targetOwner, c.targetOwner == 0 ? 0 : foreignGid), 0);

        std::vector<std::string> notes;
        EXPECT_EQ(Qeth::Platform::p11KitModules(p.places, &notes), c.modules);
        std::vector<std::string> noted;
        if (c.linkRefused) {
            const std::string refusal = ": the link " + config + " is owned by another user";
            noted = {p.places.userConfig + refusal, p.places.userFolder + refusal};
        }
        if (c.filesRefused) {
            const std::string refusal = ": its folder " + target + " is owned by another user";
            noted = {p.places.userConfig + refusal, target + "/modules/mine.module" + refusal};
        }
        EXPECT_EQ(notes, noted);
    }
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

// Another user (nobody): root may give it files and folders.

TEST_F(RegisteredModuleTest, EveryFolderFromTheRootDownAndTheModuleMustBeSafeFromOtherUsers)
{
    // A registered module <F>/vendor/lib.so (or <F>/lib.so), with <F>, vendor or the file open to
    // another user in one way each: whoever may rename an entry of a folder on the way may swap
    // what is below it.
    struct Case {
        const char* name;
        mode_t folderMode = 0755;                 // of <F>
        uid_t folderOwner = 0;                    // of <F>; 0 leaves it the test's own
        gid_t folderGroup = 0;
        uid_t vendorOwner = 0;
        mode_t vendorMode = 0755;
        mode_t fileMode = 0755;
        uid_t fileOwner = 0;
        bool inF = false;                         // the module directly in <F>
        const char* refused = "";                 // "F", "vendor" or "file": the one named
        const char* reason = "";
        bool needsRoot = false;
        gid_t fileGroup = 0;                      // 0 leaves it the test's own
    } cases[] = {
        {"safe"},
        {"open folder", 0777, 0, 0, 0, 0755, 0755, 0, false, "F", "writable by group or others"},
        {"group-writable folder", 0775, 0, Qeth::Test::foreignGid, 0, 0755, 0755, 0, false, "F", "writable by group or others", true},
        {"another user's folder", 0755, Qeth::Test::foreignUid, Qeth::Test::foreignGid, 0, 0755, 0755, 0, false, "F", "owned by another user", true},
        {"sticky folder", 01777},
        {"sticky group-writable folder", 01775, 0, Qeth::Test::foreignGid, 0, 0755, 0755, 0, false, "", "", true},
        {"module directly in a sticky folder", 01777, 0, 0, 0, 0755, 0755, 0, true},
        {"another user's sticky folder", 01777, Qeth::Test::foreignUid, Qeth::Test::foreignGid, 0, 0755, 0755, 0, false, "F",
         "owned by another user", true},
        {"another user's folder in a sticky folder", 01777, 0, 0, Qeth::Test::foreignUid, 0755, 0755, 0, false, "vendor",
         "owned by another user", true},
        {"the module's own folder open", 0755, 0, 0, 0, 0777, 0755, 0, false, "vendor", "writable by group or others"},
        {"group-writable module", 0755, 0, 0, 0, 0755, 0775, 0, false, "file", "writable by group or others", true,
         Qeth::Test::foreignGid},
        {"another user's module", 0755, 0, 0, 0, 0755, 0755, Qeth::Test::foreignUid, false, "file", "owned by another user", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        const std::string folder = libraries.path() + "/" + std::to_string(&c - cases) + "/F";
        const std::string vendor = folder + "/vendor";
        const std::string module = copy("lib.so", c.inF ? folder : vendor);
        registerIn("modules.map", "C:\\Vendor\\" + std::to_string(&c - cases) + ".dll = " + module);
        ::chmod(module.c_str(), c.fileMode);
        ::chmod(vendor.c_str(), c.vendorMode);
        ::chmod(folder.c_str(), c.folderMode);
        if (c.fileOwner != 0) {
            ASSERT_EQ(::chown(module.c_str(), c.fileOwner, Qeth::Test::foreignGid), 0);
        } else if (c.fileGroup != 0) {
            ASSERT_EQ(::chown(module.c_str(), -1, c.fileGroup), 0);
        }
        if (c.vendorOwner != 0) {
            ASSERT_EQ(::chown(vendor.c_str(), c.vendorOwner, Qeth::Test::foreignGid), 0);
        }
        if (c.folderOwner != 0 || c.folderGroup != 0) {
            ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderGroup), 0);
            ::chmod(folder.c_str(), c.folderMode);  // chown may clear the mode's special bits
        }

        const std::string named = std::string(c.refused) == "F"        ? "its folder " + folder
                                  : std::string(c.refused) == "vendor" ? "its folder " + vendor
                                                                       : module;
        const std::string refusal = *c.refused == '\0' ? "" : named + " is " + c.reason;
        DWORD error = 0;
        EXPECT_EQ(loads(module, error), refusal.empty());
        EXPECT_EQ(error, refusal.empty() ? 0 : ERROR_ACCESS_DENIED);
        EXPECT_EQ(refusedModuleReason(), refusal);
    }
}

TEST_F(RegisteredModuleTest, LinksAreResolvedBeforeTheWalkAndNeverFollowedInIt)
{
    const std::string safe = copy("lib.so", libraries.path() + "/safe");
    const std::string open = copy("lib.so", libraries.path() + "/open");
    ::chmod((libraries.path() + "/open").c_str(), 0777);
    fs::create_directory_symlink(libraries.path() + "/safe", libraries.path() + "/to-safe");
    fs::create_directory_symlink(libraries.path() + "/open", libraries.path() + "/to-open");
    registerIn("modules.map", "C:\\Vendor\\safe.dll = " + libraries.path() + "/to-safe/lib.so");
    registerIn("modules.map", "C:\\Vendor\\open.dll = " + libraries.path() + "/to-open/lib.so");

    // Through the registry the links are resolved first: the real folders are judged.
    DWORD error = 0;
    EXPECT_TRUE(loads(libraries.path() + "/to-safe/lib.so", error));
    EXPECT_EQ(refusedModuleReason(), "");
    EXPECT_FALSE(loads(libraries.path() + "/to-open/lib.so", error));
    EXPECT_EQ(refusedModuleReason(), "its folder " + libraries.path() + "/open is writable by group or others");

    // A link met in the walk itself (one put in place after the path was resolved) is refused.
    fs::create_symlink(safe, libraries.path() + "/safe/link.so");
    struct Case {
        std::string path;
        std::string refusal;
        int error;
    } cases[] = {
        {safe, "", 0},
        {libraries.path() + "/to-safe/lib.so", "its folder " + libraries.path() + "/to-safe is a symbolic link", EACCES},
        {libraries.path() + "/safe/link.so", libraries.path() + "/safe/link.so is a symbolic link", EACCES},
        {libraries.path() + "/safe", libraries.path() + "/safe is not a regular file", EACCES},
        {libraries.path() + "/safe/absent.so", "", ENOENT},
        {libraries.path() + "/safe/../safe/lib.so", "", EINVAL},
        {libraries.path() + "//safe/lib.so", "", EINVAL},
        {"safe/lib.so", "", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Qeth::Platform::CodeFile code(c.path);
        EXPECT_EQ(code.isOpen(), c.error == 0);
        EXPECT_EQ(code.refusal(), c.refusal);
        EXPECT_EQ(code.error(), c.error);
    }
}

using AnswerFunction = int (*)();

int answerOf(HMODULE module)
{
    const auto answer = reinterpret_cast<AnswerFunction>(GetProcAddress(module, "qethTestModuleAnswer"));
    return answer != nullptr ? answer() : -1;
}

TEST(CodeFileTest, TheLibraryThatIsLoadedIsTheFileThatWasChecked)
{
    TempDirectory temp;
    const std::size_t descriptorsBefore = openDescriptors();
    const std::string vendor = temp.path() + "/vendor";
    const std::string checked = vendor + "/lib.so";
    fs::create_directories(vendor);
    fs::copy_file(QETH_TEST_MODULE_1, checked);
    fs::copy_file(QETH_TEST_MODULE_2, temp.path() + "/other.so");
    fs::create_directories(temp.path() + "/swapped");
    fs::copy_file(QETH_TEST_MODULE_2, temp.path() + "/swapped/lib.so");

    // After the check, the file is replaced, then its folder swapped for another: the checked
    // file is still the one that runs.
    Qeth::Platform::CodeFile code(checked);
    ASSERT_TRUE(code.isOpen()) << code.refusal();
    fs::rename(temp.path() + "/other.so", checked);
    fs::rename(vendor, temp.path() + "/checked-vendor");
    fs::rename(temp.path() + "/swapped", vendor);
    HMODULE first = Qeth::Platform::loadCodeFile(code);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(code.isOpen());  // the layer holds the descriptor now
    EXPECT_EQ(answerOf(first), 1);

    // While the first is loaded, a second library gets a descriptor of its own: its name is not
    // the first one's.
    Qeth::Platform::CodeFile second(vendor + "/lib.so");
    HMODULE other = Qeth::Platform::loadCodeFile(second);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(answerOf(other), 2);
    FreeLibrary(other);
    FreeLibrary(first);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);

    // Once both are unloaded, their descriptors are closed and a new load gets the file it opened.
    fs::copy_file(QETH_TEST_MODULE_1, temp.path() + "/again.so");
    Qeth::Platform::CodeFile again(temp.path() + "/again.so");
    HMODULE third = Qeth::Platform::loadCodeFile(again);
    EXPECT_EQ(answerOf(third), 1);
    FreeLibrary(third);

    // A file that is no library of this machine does not load, and its descriptor is not kept.
    std::ofstream(temp.path() + "/text.so") << "not a library";
    Qeth::Platform::CodeFile text(temp.path() + "/text.so");
    EXPECT_EQ(Qeth::Platform::loadCodeFile(text), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
}

TEST_F(RegisteredModuleTest, FilesThatAreCheckedButNotLoadedAreClosed)
{
    // The user's p11-kit files, read through checked files (one of them refused).
    Places p;
    writeText(p.places.userConfig, "user-config: merge\n");
    writeText(p.places.userFolder + "/mine.module", "module: /opt/mine.so\n");
    writeText(p.places.userFolder + "/open.module", "module: /opt/open.so\n");
    ::chmod((p.places.userFolder + "/open.module").c_str(), 0666);
    // Registered modules that are opened and checked but do not load: a text file, a program (which
    // the dynamic loader refuses to load as a library), and one refused for its folder.
    const std::string text = libraries.path() + "/text.so";
    writeText(text, "not a library");
    const std::string program = libraries.path() + "/program.so";
    fs::copy_file("/bin/true", program);
    const std::string open = copy("lib.so", libraries.path() + "/open");
    ::chmod((libraries.path() + "/open").c_str(), 0777);
    for (const std::string& module : {text, program, open})
        registerIn("modules.map", "C:\\Vendor\\" + fs::path(module).filename().string() + " = " + module);

    const std::size_t before = openDescriptors();
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(p.modules(), std::vector<std::string>{"/opt/mine.so"});
        struct Case {
            std::string path;
            DWORD error;
            std::string refusal;
        } cases[] = {
            {text, ERROR_BAD_EXE_FORMAT, ""},
            {program, ERROR_MOD_NOT_FOUND, ""},
            {open, ERROR_ACCESS_DENIED, "its folder " + libraries.path() + "/open is writable by group or others"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            DWORD error = 0;
            EXPECT_FALSE(loads(c.path, error));
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(refusedModuleReason(), c.refusal);
        }
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(RegisteredModuleTest, P11KitsProxyModuleIsNeverLoadedAndStandsForTheModulesP11KitRegisters)
{
    const std::string proxy = "/usr/lib/" QETH_LIBRARY_ARCHITECTURE "/p11-kit-proxy.so";
    if (!fs::exists(proxy)) GTEST_SKIP() << proxy << " is not installed (the p11-kit-modules package installs it)";
    const std::string real = fs::canonical(proxy).string();
    EXPECT_EQ(loadRegisteredModule(proxy), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(refusedModuleReason(), real + " is p11-kit's proxy module, which stands for the modules that p11-kit registers");

    // Named by a request or through the module map, it stands for p11-kit's modules, each as its
    // real path: SoftHSM2's, not p11-kit's trust module (disabled in the proxy), never itself.
    registerIn("modules.map", "C:\\WINDOWS\\System32\\eTPKCS11.dll = " + proxy);
    const std::vector<std::string> named = Qeth::Platform::modulesNamedBy(proxy);
    EXPECT_EQ(Qeth::Platform::modulesNamedBy("C:/WINDOWS/System32/eTPKCS11.dll"), named);
    const auto has = [&](const std::string& module) { return std::count(named.begin(), named.end(), module) == 1; };
    if (fs::exists("/usr/lib/softhsm/libsofthsm2.so")) {
        EXPECT_TRUE(has(fs::canonical("/usr/lib/softhsm/libsofthsm2.so")));
    }
    EXPECT_FALSE(has(fs::canonical(QETH_P11KIT_MODULE_PATH_FOR_TEST "/p11-kit-trust.so").string()));
    EXPECT_FALSE(has(real));
    EXPECT_EQ(Qeth::Platform::modulesNamedBy("/usr/lib/softhsm/libsofthsm2.so"),
              std::vector<std::string>{"/usr/lib/softhsm/libsofthsm2.so"});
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

TEST(P11KitProxyModulesTest, TheProxysModulesAreThoseItsConfigurationEnablesInItsOrder)
{
    Places p;
    const std::string share = p.places.systemFolders[1];
    writeText(share + "/b-plain.module", "module: /opt/b.so\n");
    writeText(share + "/a-plain.module", "module: /opt/a.so\n");
    writeText(share + "/urgent.module", "module: /opt/urgent.so\npriority: 10\n");
    writeText(share + "/late.module", "module: late.so\npriority: -1\n");
    writeText(share + "/trust.module", "module: /opt/trust.so\ndisable-in: p11-kit-proxy\n");
    writeText(share + "/not-here.module", "module: /opt/not-here.so\ndisable-in: firefox,  qeth-test\tgcr\n");
    writeText(share + "/only-proxy.module", "module: /opt/only-proxy.so\nenable-in: p11-kit-proxy\n");
    writeText(share + "/only-firefox.module", "module: /opt/only-firefox.so\nenable-in: firefox\n");
    writeText(share + "/only-here.module", "module: /opt/only-here.so\nenable-in: seahorse qeth-test\n");
    writeText(share + "/prefix.module", "module: /opt/prefix.so\ndisable-in: p11-kit-proxy-x\n");
    writeText(share + "/remote.module", "module: /opt/remote.so\nremote: |ssh host p11-kit remote /x.so\n");
    writeText(share + "/blank.module", "module:\n");
    // A user's file of a name stands over the system's setting by setting: this one keeps the
    // system's module and raises it to the top.
    writeText(share + "/raised.module", "module: /opt/raised.so\n");
    writeText(p.places.userFolder + "/raised.module", "priority: 20\n");
    writeText(p.places.userFolder + "/mine.module", "module: /home/u/mine.so\npriority: 10\n");

    EXPECT_EQ(Qeth::Platform::p11KitProxyModules(p.places, "qeth-test"),
              (std::vector<std::string>{"/opt/raised.so", "/home/u/mine.so", "/opt/urgent.so", "/opt/a.so", "/opt/b.so",
                                        "/opt/only-here.so", "/opt/only-proxy.so", "/opt/prefix.so",
                                        "/lib/pkcs11/late.so"}));
    // Another program: only-here is left out, not-here comes in.
    EXPECT_EQ(Qeth::Platform::p11KitProxyModules(p.places, "other"),
              (std::vector<std::string>{"/opt/raised.so", "/home/u/mine.so", "/opt/urgent.so", "/opt/a.so", "/opt/b.so",
                                        "/opt/not-here.so", "/opt/only-proxy.so", "/opt/prefix.so",
                                        "/lib/pkcs11/late.so"}));
    // The user's files count as they do for registration: "override" keeps the system's out, an
    // unsafe folder keeps the user's out.
    writeText(p.places.userConfig, "user-config: override\n");
    EXPECT_EQ(Qeth::Platform::p11KitProxyModules(p.places, "qeth-test"), (std::vector<std::string>{"/home/u/mine.so"}));
    ::chmod(p.places.userFolder.c_str(), 0777);
    EXPECT_EQ(Qeth::Platform::p11KitProxyModules(p.places, "qeth-test"), std::vector<std::string>{});
    ::chmod(p.places.userFolder.c_str(), 0755);
}

// A link <folder>/link.so to a library, with the link and its folder owned and opened in one way
// each: the link is followed only where nobody but root and the user could have put it.
TEST(FollowSafeLinksTest, ALinkIsFollowedOnlyWhereNobodyElseCouldHaveSetIt)
{
    if (::geteuid() != 0) GTEST_SKIP() << "links and folders of another user need root";
    TempDirectory temp;
    const std::string library = temp.path() + "/lib/real.so";
    writeText(library, "library");
    struct Case {
        const char* name;
        mode_t folderMode;
        uid_t folderOwner;
        gid_t folderGroup;
        uid_t linkOwner;
        const char* refusal;  // after "the link <folder>/link.so "; "" when followed
    } cases[] = {
        {"another user's link in a sticky folder of root's", 01777, 0, 0, Qeth::Test::foreignUid, "is owned by another user"},
        {"the user's link in a sticky folder of root's", 01777, 0, 0, 0, ""},
        {"the user's link in a folder only root may write to", 0755, 0, 0, 0, ""},
        {"a link in a folder others may write to", 0777, 0, 0, 0, "is in the folder F, which is writable by group or others"},
        {"a link in a folder another group may write to", 0775, 0, Qeth::Test::foreignGid, 0,
         "is in the folder F, which is writable by group or others"},
        {"a link in a folder of another user's", 0755, Qeth::Test::foreignUid, Qeth::Test::foreignGid, 0, "is in the folder F, which is owned by another user"},
        {"a link in a sticky folder of another user's", 01777, Qeth::Test::foreignUid, Qeth::Test::foreignGid, 0,
         "is in the folder F, which is owned by another user"},
        {"another user's link in a folder only root may write to", 0755, 0, 0, Qeth::Test::foreignUid, "is owned by another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = temp.path() + "/" + std::to_string(&c - cases);
        const std::string link = folder + "/link.so";
        fs::create_directories(folder);
        fs::create_symlink("../lib/real.so", link);
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner == 0 ? 0 : Qeth::Test::foreignGid), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderGroup), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        std::string refusal = c.refusal;
        if (const auto at = refusal.find(" F,"); at != std::string::npos) refusal.replace(at + 1, 1, folder);
        std::string refused = "unchanged";
        errno = 0;
        const std::string resolved = Qeth::Platform::resolvedSafely(link, refused, Qeth::Platform::Judged::LinksOnly);
        EXPECT_EQ(resolved, refusal.empty() ? library : "");
        EXPECT_EQ(refused, refusal.empty() ? "" : "the link " + link + " " + refusal);
        if (!refusal.empty()) {
            EXPECT_EQ(errno, EACCES);
        }
    }

    // Links of folders and links in the target of a link are judged as well; names without links
    // come out as they are, cleaned of ".", ".." and repeated "/".
    fs::create_directory_symlink(temp.path() + "/lib", temp.path() + "/to-lib");
    fs::create_symlink("to-lib/real.so", temp.path() + "/chain.so");
    fs::create_symlink("loop-b", temp.path() + "/loop-a");
    fs::create_symlink("loop-a", temp.path() + "/loop-b");
    fs::create_directories(temp.path() + "/open");
    ::chmod((temp.path() + "/open").c_str(), 0777);
    fs::create_symlink(library, temp.path() + "/open/real.so");
    fs::create_symlink(temp.path() + "/open/real.so", temp.path() + "/via-open.so");
    struct Walk {
        std::string path;
        std::string resolved;
        int error;
        std::string refusal;
    } walks[] = {
        {temp.path() + "/to-lib/real.so", library, 0, ""},
        {temp.path() + "/chain.so", library, 0, ""},
        {temp.path() + "//lib/./../lib/real.so", library, 0, ""},
        {temp.path() + "/via-open.so", "", EACCES,
         "the link " + temp.path() + "/open/real.so is in the folder " + temp.path() +
             "/open, which is writable by group or others"},
        {temp.path() + "/lib/absent.so", "", ENOENT, ""},
        {temp.path() + "/loop-a", "", ELOOP, ""},
        {temp.path() + "/lib/real.so/x", "", ENOTDIR, ""},
        {"lib/real.so", "", EINVAL, ""},
    };
    for (const Walk& w : walks) {
        SCOPED_TRACE(w.path);
        std::string refused;
        errno = 0;
        EXPECT_EQ(Qeth::Platform::resolvedSafely(w.path, refused, Qeth::Platform::Judged::LinksOnly), w.resolved);
        EXPECT_EQ(refused, w.refusal);
        if (w.error != 0) {
            EXPECT_EQ(errno, w.error);
        }
    }
}

TEST_F(RegisteredModuleTest, ARegistrationThroughALinkThatAnotherUserCouldHaveSetCountsForNothing)
{
    if (::geteuid() != 0) GTEST_SKIP() << "links of another user need root";
    // <S>/token.so is registered where no such file is; another user puts a link there to a
    // library of root's that nobody registered.
    const std::string library = copy("unregistered.so", libraries.path() + "/root");
    const std::string sticky = libraries.path() + "/sticky";
    fs::create_directories(sticky);
    ::chmod(sticky.c_str(), 01777);
    const std::string token = sticky + "/token.so";
    registerIn("modules.map", "C:\\Vendor\\token.dll = " + token);
    (void)Qeth::Platform::takeRegistrationNotes();
    fs::create_symlink(library, token);
    ASSERT_EQ(::lchown(token.c_str(), Qeth::Test::foreignUid, Qeth::Test::foreignGid), 0);
    registerIn("modules.map", "# the link is there now");  // the tables changed: read again

    DWORD error = 0;
    EXPECT_FALSE(loads(library, error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(refusedModuleReason(), library + " is not a registered module (no p11-kit module file nor table of the user names it)");
    EXPECT_FALSE(loads("C:/Vendor/token.dll", error));
    // Said once, however many loads follow.
    EXPECT_EQ(Qeth::Platform::takeRegistrationNotes(),
              std::vector<std::string>{token + ": the link " + token + " is owned by another user"});
    EXPECT_FALSE(loads(library, error));
    EXPECT_EQ(Qeth::Platform::takeRegistrationNotes(), std::vector<std::string>{});

    // The same link of root's registers the library.
    ASSERT_EQ(::lchown(token.c_str(), 0, 0), 0);
    registerIn("modules.map", "# the link is root's now");
    EXPECT_TRUE(loads(library, error));
    EXPECT_TRUE(loads("C:/Vendor/token.dll", error));
}

}  // namespace
