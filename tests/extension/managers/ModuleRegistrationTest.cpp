// The PKCS#11 modules that a request names through the built host: "pkcs11Paths" of
// list_certificates and the "modulePath" of a token certId. A library whose constructor leaves a
// marker shows whether the host ran its code: only registered modules may run.
#include "tests/support/FileText.h"
#include "tests/support/ForeignOwner.h"
#include "tests/support/HostRunner.h"
#include "tests/support/LibraryBuild.h"
#include "tests/support/ModuleRegistration.h"
#include "tests/support/ScopedCurrentDirectory.h"
#include "tests/support/SignedAnswer.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestAccounts.h"
#include "tests/support/TestPki.h"
#include "tests/support/TokenProbe.h"
#include "tests/extension/managers/StoreSetup.h"

#include "base/UtilConversor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <grp.h>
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
const passwd* hostUser() { return testAccount("qethmodules"); }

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

// A vendor's module that opens a plugin beside it by name as it starts (RUNPATH "$ORIGIN") runs in
// the host as in any other program when only root and the user may change its folders.
TEST_F(ModuleRegistrationTest, AModuleFindsThePluginBesideItByName)
{
    TempDirectory strict(Qeth::Test::strictTempBase(QETH_BINARY_DIR));
    const std::string lib = strict.path() + "/vendor/lib";
    ASSERT_TRUE(buildLibrary(lib + "/libvendorpkcs11.so",
                             {supportSource("PluginModule.c"), "-DQETH_PLUGIN_AT_LOAD", "-Wl,--enable-new-dtags,-rpath,$ORIGIN"}));
    ASSERT_TRUE(buildLibrary(lib + "/libqethplugin.so", {supportSource("DependencyAnswer.c"), "-Wl,-soname,libqethplugin.so"}));
    registerModule(platformRoot, lib + "/libvendorpkcs11.so");
    expectRuns(lib + "/libvendorpkcs11.so", true);
}

TEST_F(ModuleRegistrationTest, ARegisteredLibraryIsRefusedWhenOthersCouldHaveWrittenIt)
{
    const std::string openFolder = host.directory() + "/shared";
    const std::string inOpenFolder = openFolder + "/libvendor.so";
    copyMarker(inOpenFolder);
    // Writable by a group that others belong to (root may give it one), else by everyone.
    const bool groupOfOthers = ::chown(openFolder.c_str(), -1, Qeth::Test::foreignGid) == 0;
    ::chmod(openFolder.c_str(), groupOfOthers ? 0775 : 0777);
    struct Case {
        std::string path;
        std::string refusal;
    };
    std::vector<Case> all = {{inOpenFolder, "its folder " + openFolder + " is writable by group or others"}};
    if (::geteuid() == 0) {
        // Another user's library, in a folder closed to others.
        const std::string foreign = host.directory() + "/foreign/libvendor.so";
        copyMarker(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), Qeth::Test::foreignUid, Qeth::Test::foreignGid), 0);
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

// The built host run as another user (p11-kit reads no per-user files for root), from a copy in a
// folder that the user can reach (the build's folder may be closed to others), with a home folder
// of the user's own below it.
class HostAsAnotherUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::chmod(temp.path().c_str(), 0755);
        const fs::path built = fs::path(QETH_HOST_PROGRAM).parent_path();
        fs::create_directories(bin);
        ::chmod(bin.c_str(), 0755);
        fs::copy_file(QETH_HOST_PROGRAM, program);
        fs::copy_file(built / "qeth-certificates.so", bin + "/qeth-certificates.so");
        if (::geteuid() == 0) {
            user = hostUser();
            if (user == nullptr) GTEST_SKIP() << "no user other than root could be created";
            command = {"--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(user->pw_gid),
                       "--clear-groups", "--", program};
        }
        command.emplace_back("id_unknown");
        fs::create_directories(home + "/tmp");
        fs::create_directories(modules);
    }

    // A p11-kit module file of the user's.
    void writeModuleFile(const std::string& name, const std::string& text) { writeFileText(modules + "/" + name, text); }
    // Gives the home folder and everything in it to the user.
    void handOver() const
    {
        if (user == nullptr) return;
        const std::string owner = std::to_string(user->pw_uid) + ":" + std::to_string(user->pw_gid);
        ASSERT_EQ(std::system(("chown -R " + owner + " " + home).c_str()), 0);
    }
    // Runs one request; its answer, and whether the marker library ran.
    Json::Value run(const Json::Value& request, const std::vector<std::string>& environment = {})
    {
        fs::remove(marker);
        std::vector<std::string> variables = {"HOME=" + home, "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                              "P11_KIT_NO_USER_CONFIG", "TMPDIR=" + home + "/tmp",
                                              "QETH_PLATFORM_ROOT=" + home + "/platform", "QETH_MARKER_FILE=" + marker};
        variables.insert(variables.end(), environment.begin(), environment.end());
        const Qeth::Tools::HostRun done = Qeth::Tools::runHost(user != nullptr ? "/usr/bin/setpriv" : program, command,
                                                               Qeth::Tools::frame(compact(request)), variables);
        std::string message;
        Json::Value answer;
        EXPECT_TRUE(Qeth::Tools::unframe(done.output, message)) << log();
        EXPECT_TRUE(Json::Reader().parse(message, answer)) << message;
        ran = fs::exists(marker);
        return answer;
    }
    std::string log() const { return readText(home + "/tmp/marvoset/web_extension/log"); }

    TempDirectory temp;
    std::string bin = temp.path() + "/bin";
    std::string program = bin + "/" + fs::path(QETH_HOST_PROGRAM).filename().string();
    const passwd* user = nullptr;
    std::vector<std::string> command;
    std::string home = temp.path() + "/home";
    std::string modules = home + "/.config/pkcs11/modules";
    std::string marker = home + "/ran";
    bool ran = false;
};

TEST_F(HostAsAnotherUser, ALibraryThatTheUsersP11KitModuleFileNamesIsLoaded)
{
    const std::string library = home + "/lib/libvendorpkcs11.so";
    copyMarker(library);
    writeModuleFile("vendor.module", "module: " + library + "\n");
    handOver();
    run(listRequest(library));
    EXPECT_TRUE(ran) << log();
    run(signRequest(library));
    EXPECT_TRUE(ran) << log();

    // Without the module file the same library is refused.
    fs::remove(modules + "/vendor.module");
    run(listRequest(library));
    EXPECT_FALSE(ran);
    EXPECT_NE(log().find(library + " is not a registered module"), std::string::npos) << log();
}

// With user-private groups and umask 002, ~/.config is writable by the user's own group, which
// holds nobody else: the user's p11-kit module files there count. Once the group holds another
// user, they are ignored, with the folder named.
TEST_F(HostAsAnotherUser, AFolderThatOnlyTheUsersOwnGroupMayWriteToIsTheUsers)
{
    if (user == nullptr) GTEST_SKIP() << "an account with a group of its own needs root";
    const std::string library = home + "/lib/libvendorpkcs11.so";
    copyMarker(library);
    const std::string file = modules + "/vendor.module";
    writeModuleFile("vendor.module", "module: " + library + "\n");
    handOver();
    const std::string config = home + "/.config";
    for (const std::string& folder : {config, config + "/pkcs11", modules}) ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    run(listRequest(library));
    EXPECT_TRUE(ran) << log();

    const std::string group = ::getgrgid(user->pw_gid)->gr_name;
    const ScopedGroupMate mate(group, false);
    ASSERT_TRUE(mate.made());
    const std::size_t before = log().size();
    run(listRequest(library));
    EXPECT_FALSE(ran);
    const std::string logged = log().substr(before);
    EXPECT_NE(logged.find("PKCS11 EXCEPTION: pkcs11.module.registration.ignored: " + file + ": its folder " + config +
                          " is writable by group or others\n"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("PKCS11 EXCEPTION: pkcs11.module.refused: " + library + ": " + library + " is not a registered module"),
              std::string::npos)
        << logged;
}

// Another user whose group may write to the user's module folder puts evil.module there, a link to
// ~/notes.txt of the user's, which names ~/mods/other.so: the link registers that module only
// where nobody but root and the user could have set it, and a refused one is logged once.
TEST_F(HostAsAnotherUser, ALinkInTheUsersModuleFolderCountsOnlyWhereNobodyElseCouldHaveSetIt)
{
    if (user == nullptr) GTEST_SKIP() << "links and folders of another user need root";
    const std::string library = home + "/mods/other.so";
    copyMarker(library);
    writeFileText(home + "/notes.txt", "module: " + library + "\n");
    const std::string link = modules + "/evil.module";
    fs::create_symlink(home + "/notes.txt", link);
    handOver();
    struct Case {
        const char* name;
        uid_t linkOwner;
        mode_t folderMode;
        gid_t folderGroup;
        const char* refusal;  // after "the link <modules>/evil.module "; "" when it counts
    } cases[] = {
        {"another user's link in a folder its group may write to", Qeth::Test::foreignUid, 0775, Qeth::Test::foreignGid,
         "is owned by another user"},
        {"the user's link in that folder", user->pw_uid, 0775, Qeth::Test::foreignGid,
         "is in the folder M, which is writable by group or others"},
        {"root's link in the user's own folder", 0, 0755, user->pw_gid, ""},
        {"the user's link in the user's own folder", user->pw_uid, 0755, user->pw_gid, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner == 0 ? 0 : Qeth::Test::foreignGid), 0);
        ASSERT_EQ(::chown(modules.c_str(), user->pw_uid, c.folderGroup), 0);
        ASSERT_EQ(::chmod(modules.c_str(), c.folderMode), 0);
        std::string refusal = c.refusal;
        if (const auto at = refusal.find(" M,"); at != std::string::npos) refusal.replace(at + 1, 1, modules);

        const std::size_t before = log().size();
        run(listRequest(library));
        const std::string logged = log().substr(before);
        EXPECT_EQ(ran, refusal.empty()) << logged;
        const std::string ignored = "PKCS11 EXCEPTION: pkcs11.module.registration.ignored: " + link + ": the link " + link +
                                    " " + refusal + "\n";
        // Once, or not at all.
        const std::size_t at = logged.find(ignored);
        EXPECT_EQ(at != std::string::npos, !refusal.empty()) << logged;
        EXPECT_EQ(logged.find("registration.ignored", at == std::string::npos ? 0 : at + ignored.size()), std::string::npos)
            << logged;
    }
}

// p11-kit's proxy is never loaded: naming it stands for the modules that the host itself reads
// from p11-kit's configuration, each loaded, or refused, as if it had been named.
TEST_F(HostAsAnotherUser, NamingP11KitsProxyRunsNoLibraryThatTheHostRefuses)
{
    const std::string proxy = "/usr/lib/" QETH_LIBRARY_ARCHITECTURE "/p11-kit-proxy.so";
    if (!fs::exists(proxy)) GTEST_SKIP() << proxy << " is not installed (the p11-kit-modules package installs it)";
    if (user == nullptr) GTEST_SKIP() << "folders of another user need root";
    const std::string config = home + "/.config/pkcs11";
    // The user's module file names a library in a folder of yet another user's (nobody's).
    const std::string foreign = temp.path() + "/foreign/libvendor.so";
    copyMarker(foreign);
    ASSERT_EQ(::chown(fs::path(foreign).parent_path().c_str(), Qeth::Test::foreignUid, Qeth::Test::foreignGid), 0);
    writeModuleFile("foreign.module", "module: " + foreign + "\n");
    writeFileText(config + "/pkcs11.conf", "user-config: only\n");
    handOver();
    for (const std::string& path : {foreign, proxy}) {
        SCOPED_TRACE(path);
        const Json::Value listed = run(listRequest(path));
        EXPECT_EQ(compact(listed), R"({"action":"list_certificates","certificates":[],"tabid":1})") << log();
        EXPECT_FALSE(ran);
        EXPECT_NE(log().find("PKCS11 EXCEPTION: pkcs11.module.refused: " + foreign + ": its folder " +
                             fs::path(foreign).parent_path().string() + " is owned by another user"),
                  std::string::npos)
            << log();
        run(signRequest(path));
        EXPECT_FALSE(ran);
    }
    EXPECT_EQ(log().find("Initializing PKCS#11 module at: " + proxy), std::string::npos) << log();

    // ~/.config/pkcs11 writable by another user's group: the host skips its files, so naming the
    // proxy does not run the library they name, safe as it is.
    fs::remove(modules + "/foreign.module");
    const std::string library = home + "/lib/libvendor.so";
    copyMarker(library);
    writeModuleFile("vendor.module", "module: " + library + "\n");
    handOver();
    ASSERT_EQ(::chown(config.c_str(), user->pw_uid, Qeth::Test::foreignGid), 0);
    ASSERT_EQ(::chmod(config.c_str(), 0775), 0);
    run(listRequest(proxy));
    EXPECT_FALSE(ran) << log();
    EXPECT_EQ(log().find("Initializing PKCS#11 module at: " + library), std::string::npos) << log();

    // Safe again, the same file registers the library, and naming the proxy runs it.
    ASSERT_EQ(::chmod(config.c_str(), 0755), 0);
    run(listRequest(proxy));
    EXPECT_TRUE(ran) << log();
    EXPECT_NE(log().find("Initializing PKCS#11 module at: " + library), std::string::npos) << log();
}

TEST_F(HostAsAnotherUser, ThroughP11KitsProxyTokenCertificatesListWithTheirModuleAndSign)
{
    const std::string proxy = "/usr/lib/" QETH_LIBRARY_ARCHITECTURE "/p11-kit-proxy.so";
    if (!fs::exists(proxy)) GTEST_SKIP() << proxy << " is not installed (the p11-kit-modules package installs it)";
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    if (user == nullptr) GTEST_SKIP() << "a user other than root is needed for p11-kit's user files";
    SoftHsmToken token;
    const Issued authority = TestPki::selfSigned(CertSpec::authority("AC do Proxy"));
    const Issued leaf = TestPki::issue(CertSpec::endEntity("TITULAR PELO PROXY"), authority, TestPki::newRsaKey());
    token.writePrivateKey(leaf.key.get(), "0A1B", "assinatura");
    token.writeCertificate(leaf.der(), "0A1B", "assinatura");
    ::chmod(token.directory().c_str(), 0755);
    ASSERT_EQ(std::system(("chown -R " + std::to_string(user->pw_uid) + " " + token.directory()).c_str()), 0);
    // The PIN-pad module in front of SoftHSM2, registered by the user's module file alone (p11-kit's
    // system modules left out: SoftHSM2's own would list the token a second time).
    const std::string pinPad = home + "/lib/pinpad.so";
    fs::create_directories(home + "/lib");
    fs::copy_file(QETH_PINPAD_MODULE, pinPad);
    writeFileText(home + "/.config/pkcs11/pkcs11.conf", "user-config: only\n");
    writeModuleFile("pinpad.module", "module: " + pinPad + "\n");
    handOver();
    const std::vector<std::string> environment = {"SOFTHSM2_CONF=" + token.directory() + "/softhsm2.conf",
                                                  "QETH_PINPAD_PIN=" + std::string(SoftHsmToken::userPin),
                                                  "QETH_PINPAD_INITIALISED_ONLY=1"};

    // Named through the proxy and on its own besides, the module is loaded once and its
    // certificate listed once, with the module's own path.
    Json::Value request = listRequest(proxy);
    request["pkcs11Paths"].append(pinPad);
    const Json::Value answer = run(request, environment);
    ASSERT_EQ(answer["certificates"].size(), 1u) << compact(answer) << log();
    const Json::Value& entry = answer["certificates"][0];
    EXPECT_EQ(entry["certId"].asString(),
              R"({"id":")" + leaf.thumbprint() + R"(","keyId":"0A1B","modulePath":")" + pinPad + R"("})");
    const std::string initializing = "Initializing PKCS#11 module at: " + pinPad;
    EXPECT_EQ(log().find(initializing, log().find(initializing) + 1), std::string::npos) << log();

    // A certId whose module is the proxy signs with the first module whose token holds the id.
    const std::string data = "contrato";
    for (const std::string& modulePath : {proxy, pinPad}) {
        SCOPED_TRACE(modulePath);
        Json::Value sign = signRequest(modulePath);
        Json::Value certId;
        certId["id"] = leaf.thumbprint();
        certId["keyId"] = "0A1B";
        certId["modulePath"] = modulePath;
        sign["certId"] = compact(certId);
        const Json::Value signed_ = run(sign, environment);
        ASSERT_EQ(signed_["assinaturas"].size(), 1u) << compact(signed_) << log();
        const Qeth::Base::ByteBuffer signature =
            Qeth::Base::UtilConversor::hexToBin(signed_["assinaturas"][0]["hashes"][0].asString());
        EXPECT_TRUE(verifyRsaDigest(leaf.key.get(), EVP_sha256(), digestOf(EVP_sha256(), Bytes(data.begin(), data.end())),
                                    Bytes(signature.data(), signature.data() + signature.size())));
    }
    // A key id that no module's token holds.
    Json::Value missing = signRequest(proxy);
    const Json::Value refused = run(missing, environment);
    EXPECT_EQ(refused["key"].asString(), "certificate.find.PrivateKey") << compact(refused);
}

// A registered name <S>/token.so in a sticky folder of root's, where no file is: another user puts
// a link there to a library of root's that nobody registered.
TEST_F(ModuleRegistrationTest, ALinkThatAnotherUserPutsAtARegisteredNameRegistersNothing)
{
    if (::geteuid() != 0) GTEST_SKIP() << "links of another user need root";
    const std::string library = host.directory() + "/system/libunregistered.so";
    copyMarker(library);
    const std::string sticky = host.directory() + "/sticky";
    fs::create_directories(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const std::string token = sticky + "/token.so";
    registerModule(platformRoot, token);
    fs::create_symlink(library, token);
    ASSERT_EQ(::lchown(token.c_str(), Qeth::Test::foreignUid, Qeth::Test::foreignGid), 0);

    expectRuns(library, false);
    const std::string log = host.log();
    EXPECT_NE(log.find("PKCS11 EXCEPTION: pkcs11.module.refused: " + library + ": " + library + " is not a registered module"),
              std::string::npos)
        << log;
    const std::string ignored = "PKCS11 EXCEPTION: pkcs11.module.registration.ignored: " + token + ": the link " + token +
                                " is owned by another user";
    // Once per run: the list and the sign request each logged it once.
    const std::size_t first = log.find(ignored);
    ASSERT_NE(first, std::string::npos) << log;
    const std::size_t second = log.find(ignored, first + 1);
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_EQ(log.find(ignored, second + 1), std::string::npos) << log;

    // The same link of root's registers the library.
    ASSERT_EQ(::lchown(token.c_str(), 0, 0), 0);
    expectRuns(library, true);
}

// A module whose C_Initialize fails is not initialised: nothing more of it is called (the test
// module ends the process if it is). It counts as one that does not load: the listing shows the
// other sources' certificates, and signing answers as for a module without tokens.
TEST_F(ModuleRegistrationTest, AModuleWhoseInitialisationFailsIsCalledNoMore)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    SoftHsmToken token;
    const Issued onToken = TestPki::selfSigned(CertSpec::endEntity("TITULAR NO TOKEN"), TestPki::newRsaKey());
    token.writeCertificate(onToken.der(), "0A1B", "assinatura");
    addCertificates(platformRoot, "MY", {TestPki::selfSigned(CertSpec::endEntity("TITULAR NA LOJA"))});
    const std::string failing = QETH_UNINITIALISED_MODULE;
    registerModule(platformRoot, failing);
    registerModule(platformRoot, QETH_PINPAD_MODULE);
    Json::Value request = listRequest(failing);
    request["pkcs11Paths"].append(QETH_PINPAD_MODULE);
    const Answer listed = ask(host, compact(request), {"QETH_PINPAD_INITIALISED_ONLY=1"});
    EXPECT_EQ(listed.exitCode, 0);
    std::vector<std::string> names;
    for (const Json::Value& entry : listed.value["certificates"]) names.push_back(entry["name"].asString());
    EXPECT_EQ(names, (std::vector<std::string>{"TITULAR NA LOJA", "TITULAR NO TOKEN"})) << listed.text;
    EXPECT_NE(host.log().find("PKCS11 EXCEPTION: pkcs11.module.initialize.failed: " + failing +
                              ": C_Initialize answered CKR_DEVICE_ERROR (0x30)\n"),
              std::string::npos)
        << host.log();

    const Answer signed_ = ask(host, compact(signRequest(failing)));
    EXPECT_EQ(signed_.exitCode, 0);
    EXPECT_EQ(signed_.value["key"].asString(), "extension.cryptodevice.notfound") << signed_.text;
    EXPECT_EQ(signed_.value["code"].asString(), "-3000");
}

// SoftHSM2 always shows a spare slot whose token is not initialised: it is left out of a listing
// that names SoftHSM2, directly or through p11-kit's proxy, which registers it for root.
TEST_F(ModuleRegistrationTest, SoftHsmsSpareSlotLeavesItsTokensCertificatesListed)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    SoftHsmToken token;
    const Issued onToken = TestPki::selfSigned(CertSpec::endEntity("TITULAR AO LADO DO VAGO"), TestPki::newRsaKey());
    token.writeCertificate(onToken.der(), "0A1B", "assinatura");
    std::vector<std::string> paths = {SoftHsmToken::modulePath};
    const std::string proxy = "/usr/lib/" QETH_LIBRARY_ARCHITECTURE "/p11-kit-proxy.so";
    if (fs::exists(proxy)) paths.push_back(proxy);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const Answer listed = ask(host, compact(listRequest(path)));
        ASSERT_EQ(listed.value["certificates"].size(), 1u) << listed.text << host.log();
        EXPECT_EQ(listed.value["certificates"][0]["name"].asString(), "TITULAR AO LADO DO VAGO");
        // SoftHSM2, under the path the request or p11-kit's module file gives it.
        EXPECT_EQ(fs::canonical(listed.value["certificates"][0]["pkcs11"][0]["modulePath"].asString()),
                  fs::canonical(SoftHsmToken::modulePath));
    }
}

TEST_F(ModuleRegistrationTest, AModulePathNamedManyTimesIsLoadedOnce)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    SoftHsmToken token;
    const Issued authority = TestPki::selfSigned(CertSpec::authority("AC Repetida"));
    const Issued leaf = TestPki::issue(CertSpec::endEntity("TITULAR REPETIDO"), authority, TestPki::newRsaKey());
    token.writePrivateKey(leaf.key.get(), "0A1B", "assinatura");
    token.writeCertificate(leaf.der(), "0A1B", "assinatura");
    registerModule(platformRoot, QETH_PINPAD_MODULE);
    fs::create_symlink(QETH_PINPAD_MODULE, host.directory() + "/pinpad-link.so");
    Json::Value request = listRequest(QETH_PINPAD_MODULE);
    for (int i = 0; i < 1100; ++i) request["pkcs11Paths"].append(i % 2 == 0 ? QETH_PINPAD_MODULE : host.directory() + "/pinpad-link.so");
    const Json::Value answer = ask(host, compact(request),
                                   {"QETH_PINPAD_PIN=" + std::string(SoftHsmToken::userPin), "QETH_PINPAD_INITIALISED_ONLY=1"})
                                   .value;
    ASSERT_EQ(answer["certificates"].size(), 1u) << compact(answer).substr(0, 2000);
    EXPECT_EQ(answer["certificates"][0]["pkcs11"][0]["modulePath"].asString(), QETH_PINPAD_MODULE);
    const std::string log = host.log();
    const std::string initializing = "Initializing PKCS#11 module at: ";
    EXPECT_EQ(log.find(initializing, log.find(initializing) + 1), std::string::npos) << log.substr(0, 4000);
}
// A card CSP whose line names p11-kit's proxy: the card is the token of the first module that knows
// the reader (for root, p11-kit's system modules: OpenSC's knows no reader here, SoftHSM2's does).
TEST_F(ModuleRegistrationTest, ACardCspNamingP11KitsProxyUsesTheModuleThatHasTheReader)
{
    const std::string proxy = "/usr/lib/" QETH_LIBRARY_ARCHITECTURE "/p11-kit-proxy.so";
    if (!fs::exists(proxy)) GTEST_SKIP() << proxy << " is not installed (the p11-kit-modules package installs it)";
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    SoftHsmToken token;
    const std::string csp = "Qeth Proxy Card CSP";
    fs::create_directories(platformRoot + "/smartcards");
    writeFileText(platformRoot + "/smartcards/csps", csp + " = " + proxy + "\n");
    const std::string reader = TokenProbe(SoftHsmToken::modulePath, token.slot()).slotDescription();
    const std::string keyId = "5A1D9C2E-0B3F-4C6A-8D7E-9F0A1B2C3D4E";
    const std::string idHex = Qeth::Base::UtilConversor::binToHex(Qeth::Base::ByteBuffer(keyId));
    const Issued signer = TestPki::selfSigned(CertSpec::endEntity("TITULAR DO CARTAO PELO PROXY"), TestPki::newRsaKey());
    token.writePrivateKey(signer.key.get(), idHex, "cartao");
    token.writeCertificate(signer.der(), idHex, "cartao");
    const Bytes digest = digestOf(EVP_sha256(), Bytes{'c', 'a', 'r', 't', 'a', 'o'});
    const std::string request = R"({"action":"sign","tabid":3,"hashAlgorithm":"sha256","inputType":"hash",)"
                                R"("keyInfo":{"id":")" + keyId + R"(","location":"token","specifier":"signature",)"
                                R"("reader":{"name":")" + reader + R"(","provider":")" + csp + R"("}},"data":[{"values":[")" +
                                Qeth::Base::UtilConversor::binToHex(Qeth::Base::ByteBuffer(digest)) + R"("]}]})";
    const Json::Value answer = ask(host, request,
                                   {"QETH_PINENTRY=" QETH_SCRIPTED_PINENTRY, "QETH_TEST_PIN=" + std::string(SoftHsmToken::userPin)})
                                   .value;
    ASSERT_EQ(answer["assinaturas"].size(), 1u) << compact(answer) << host.log();
    const Qeth::Base::ByteBuffer signature =
        Qeth::Base::UtilConversor::hexToBin(answer["assinaturas"][0]["hashes"][0].asString());
    EXPECT_TRUE(verifyRsaDigest(signer.key.get(), EVP_sha256(), digest,
                                Bytes(signature.data(), signature.data() + signature.size())));
}

}  // namespace
