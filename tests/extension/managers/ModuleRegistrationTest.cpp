// The PKCS#11 modules that a request names through the built host: "pkcs11Paths" of
// list_certificates and the "modulePath" of a token certId. A library whose constructor leaves a
// marker shows whether the host ran its code: only registered modules may run.
#include "tests/support/FileText.h"
#include "tests/support/HostRunner.h"
#include "tests/support/ModuleRegistration.h"
#include "tests/support/ScopedCurrentDirectory.h"
#include "tests/support/SignedAnswer.h"
#include "tests/support/TestPki.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qeth::Test;
namespace fs = std::filesystem;

namespace {

Json::Value listRequest(const std::string& modulePath)
{
    Json::Value request;
    request["action"] = "list_certificates";
    request["tabid"] = 1;
    request["pkcs11Paths"].append(modulePath);
    return request;
}

Json::Value signRequest(const std::string& modulePath)
{
    Json::Value certId;
    certId["id"] = "AB";
    certId["keyId"] = "01";
    certId["modulePath"] = modulePath;
    Json::Value request;
    request["action"] = "sign";
    request["tabid"] = 1;
    request["certId"] = compact(certId);
    request["hashAlgorithm"] = "sha256";
    request["data"][0]["values"].append("636f6e747261746f");
    return request;
}

void copyMarker(const std::string& target)
{
    fs::create_directories(fs::path(target).parent_path());
    fs::copy_file(QETH_MARKER_MODULE, target, fs::copy_options::overwrite_existing);
}

// Another user: the one that runs the host in the p11-kit test (p11-kit reads no per-user files
// for root), and the one that folders above a module may belong to.
const char* const otherUser = "qethmodules";

const passwd* hostUser()
{
    if (const passwd* user = ::getpwnam(otherUser)) return user;
    // A failure may only mean that another test made the user at the same time: looked up again.
    [[maybe_unused]] const int made = std::system(
        ("useradd --system --no-create-home --shell /usr/sbin/nologin " + std::string(otherUser) + " >/dev/null 2>&1")
            .c_str());
    return ::getpwnam(otherUser);
}

class ModuleRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override { copyMarker(download); }

    // Asks through list_certificates and through sign, with `modulePath` as the request names it;
    // whether the library ran, checked after each of the two.
    void expectRuns(const std::string& modulePath, bool runs)
    {
        fs::remove(marker);
        const Json::Value listed = ask(host, compact(listRequest(modulePath)), {"QETH_MARKER_FILE=" + marker}).value;
        EXPECT_EQ(compact(listed), R"({"action":"list_certificates","certificates":[],"tabid":1})");
        EXPECT_EQ(fs::exists(marker), runs) << "list_certificates";

        fs::remove(marker);
        const Json::Value signed_ = ask(host, compact(signRequest(modulePath)), {"QETH_MARKER_FILE=" + marker}).value;
        EXPECT_EQ(signed_["key"].asString(), "extension.cryptodevice.notfound") << compact(signed_);
        EXPECT_EQ(signed_["code"].asString(), "-3000");
        EXPECT_EQ(fs::exists(marker), runs) << "sign";
    }

    HostRunner host;
    std::string platformRoot = host.directory() + "/platform";
    std::string downloads = host.directory() + "/Downloads";
    std::string download = downloads + "/invoice.pdf";
    std::string marker = host.directory() + "/ran";
};

TEST_F(ModuleRegistrationTest, AnUnregisteredLibraryNeverRunsHoweverTheRequestNamesIt)
{
    const std::string refusal = download + " is not a registered module";
    struct Case {
        std::string path;
        std::string currentFolder;
    } cases[] = {
        {download, "/"},
        {"Downloads/invoice.pdf", host.directory()},
        {"./invoice.pdf", downloads},
        {"invoice.pdf", downloads},  // a bare name, found in the current folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const ScopedCurrentDirectory current(c.currentFolder);
        expectRuns(c.path, false);
        EXPECT_NE(host.log().find("PKCS11 EXCEPTION: pkcs11.module.refused: " + c.path + ": " + refusal),
                  std::string::npos)
            << host.log();
    }
}

TEST_F(ModuleRegistrationTest, ALibraryTheUsersModuleMapNamesIsLoaded)
{
    registerModule(platformRoot, download);
    expectRuns(download, true);
    // The same file under another name of its own.
    const ScopedCurrentDirectory current(downloads);
    expectRuns("invoice.pdf", true);
    EXPECT_EQ(host.log().find("pkcs11.module.refused"), std::string::npos) << host.log();
}

TEST_F(ModuleRegistrationTest, ARegisteredLibraryIsRefusedWhenOthersCouldHaveWrittenIt)
{
    const std::string openFolder = host.directory() + "/shared";
    const std::string inOpenFolder = openFolder + "/libvendor.so";
    copyMarker(inOpenFolder);
    ::chmod(openFolder.c_str(), 0775);
    struct Case {
        std::string path;
        std::string refusal;
    };
    std::vector<Case> all = {{inOpenFolder, "its folder " + openFolder + " is writable by group or others"}};
    if (::geteuid() == 0) {
        // Another user's library, in a folder closed to others.
        const std::string foreign = host.directory() + "/foreign/libvendor.so";
        copyMarker(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        all.push_back({foreign, foreign + " is owned by another user"});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(c.path);
        registerModule(platformRoot, c.path);
        expectRuns(c.path, false);
        EXPECT_NE(host.log().find("pkcs11.module.refused: " + c.path + ": " + c.refusal), std::string::npos)
            << host.log();
    }
}

TEST_F(ModuleRegistrationTest, ARegisteredLibraryBelowAFolderThatAnotherUserMayChangeIsRefused)
{
    // A registered library <F>/vendor/libvendor.so: whoever may rename entries of <F> may swap
    // vendor for a folder of its own between any check and the load.
    if (::geteuid() != 0) GTEST_SKIP() << "folders of another user need root";
    const passwd* other = hostUser();
    if (other == nullptr) GTEST_SKIP() << "no user other than root could be created";
    const uid_t uid = other->pw_uid;
    const gid_t gid = other->pw_gid;
    struct Case {
        const char* name;
        mode_t mode;                  // of <F>
        uid_t folderOwner;
        gid_t folderGroup;
        uid_t vendorOwner;
        const char* named;            // the folder that the refusal names; "" when the library runs
        const char* reason;
    } cases[] = {
        {"open", 0777, 0, 0, 0, "F", "writable by group or others"},
        {"group", 0775, 0, gid, 0, "F", "writable by group or others"},
        {"owned", 0755, uid, gid, 0, "F", "owned by another user"},
        {"sticky", 01777, 0, 0, 0, "", ""},
        {"sticky-foreign", 01777, 0, 0, uid, "vendor", "owned by another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = host.directory() + "/" + c.name;
        const std::string vendor = folder + "/vendor";
        const std::string library = vendor + "/libvendor.so";
        copyMarker(library);
        registerModule(platformRoot, library);
        ASSERT_EQ(::chown(vendor.c_str(), c.vendorOwner, c.vendorOwner == 0 ? 0 : gid), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderGroup), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        expectRuns(library, *c.named == '\0');
        const std::string refusal = (std::string(c.named) == "F" ? folder : vendor) + " is " + c.reason;
        EXPECT_EQ(host.log().find("pkcs11.module.refused: " + library + ": its folder " + refusal) != std::string::npos,
                  *c.named != '\0')
            << host.log();
    }
}

TEST_F(ModuleRegistrationTest, P11KitsProxyModuleLoadsWhenARequestNamesIt)
{
    const std::string proxy = "/usr/lib/" QETH_LIBRARY_ARCHITECTURE "/p11-kit-proxy.so";
    if (!fs::exists(proxy)) GTEST_SKIP() << proxy << " is not installed (the p11-kit-modules package installs it)";
    // What it lists depends on the tokens of this machine's p11-kit modules: only the load is judged.
    ask(host, compact(listRequest(proxy)));
    EXPECT_NE(host.log().find("Initializing PKCS#11 module at: " + proxy), std::string::npos) << host.log();
    EXPECT_EQ(host.log().find("pkcs11.module."), std::string::npos) << host.log();
}

TEST(P11KitUserModuleTest, ALibraryThatTheUsersP11KitModuleFileNamesIsLoaded)
{
    // The host with its certificate module, and a home folder that the user owns, below a folder
    // that the user can reach (the build's folder may be closed to others).
    TempDirectory temp;
    ::chmod(temp.path().c_str(), 0755);
    const fs::path built = fs::path(QETH_HOST_PROGRAM).parent_path();
    const std::string program = temp.path() + "/bin/" + fs::path(QETH_HOST_PROGRAM).filename().string();
    fs::create_directories(temp.path() + "/bin");
    ::chmod((temp.path() + "/bin").c_str(), 0755);
    fs::copy_file(QETH_HOST_PROGRAM, program);
    fs::copy_file(built / "qeth-certificates.so", temp.path() + "/bin/qeth-certificates.so");

    const passwd* user = nullptr;
    std::vector<std::string> command;
    if (::geteuid() == 0) {
        user = hostUser();
        if (user == nullptr) GTEST_SKIP() << "no user other than root could be created";
        command = {"--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(user->pw_gid),
                   "--clear-groups", "--", program};
    }
    command.emplace_back("id_unknown");
    const std::string home = temp.path() + "/home";
    const std::string library = home + "/lib/libvendorpkcs11.so";
    copyMarker(library);
    fs::create_directories(home + "/tmp");
    const std::string moduleFile = home + "/.config/pkcs11/modules/vendor.module";
    fs::create_directories(fs::path(moduleFile).parent_path());
    writeFileText(moduleFile, "module: " + library + "\n");
    if (user != nullptr) {
        const std::string owner = std::to_string(user->pw_uid) + ":" + std::to_string(user->pw_gid);
        ASSERT_EQ(std::system(("chown -R " + owner + " " + home).c_str()), 0);
    }

    const std::string marker = home + "/ran";
    const std::string log = home + "/tmp/marvoset/web_extension/log";
    const auto run = [&](const Json::Value& request) {
        fs::remove(marker);
        Qeth::Tools::runHost(user != nullptr ? "/usr/bin/setpriv" : program, command,
                             Qeth::Tools::frame(compact(request)),
                             {"HOME=" + home, "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                              "P11_KIT_NO_USER_CONFIG", "TMPDIR=" + home + "/tmp",
                              "QETH_PLATFORM_ROOT=" + home + "/platform", "QETH_MARKER_FILE=" + marker});
        return fs::exists(marker);
    };
    EXPECT_TRUE(run(listRequest(library))) << readText(log);
    EXPECT_TRUE(run(signRequest(library))) << readText(log);

    // Without the module file the same library is refused.
    fs::remove(moduleFile);
    EXPECT_FALSE(run(listRequest(library)));
    EXPECT_NE(readText(log).find(library + " is not a registered module"), std::string::npos) << readText(log);
}

}  // namespace
