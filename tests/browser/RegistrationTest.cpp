// The install (programs, the browsers' manifests under the prefix, the registration script) and
// the per-user registration, checked on the files they leave.
#include "tests/support/FileText.h"
#include "tests/support/TempDirectory.h"
#include "tools/client/HostProcess.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using Qeth::Test::readText;
using Qeth::Test::TempDirectory;

const std::string hostName = QETH_HOST_NAME;
const std::string description = "Certificados digitais, assinatura e biometria no navegador";

struct Outcome {
    int exitCode = -1;
    std::string output;  // standard output and error together
};

// Wraps the program in `sh -c 'exec "$0" "$@" 2>&1'`, so the program is $0 and the arguments are
// $@. The redirect sends standard error into the one captured output, in the order it was written.
// Because of `exec`, the exit code is the program's own, not the shell's.
Outcome run(const std::string& program, const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
{
    std::vector<std::string> shellArguments {"-c", "exec \"$0\" \"$@\" 2>&1", program};
    shellArguments.insert(shellArguments.end(), arguments.begin(), arguments.end());
    const Qeth::Tools::HostRun result = Qeth::Tools::runHost("/bin/sh", shellArguments, "", environment);
    return {result.exitCode, result.output};
}

// Creates the parent folders first, so a manifest can be planted in per-user folders that do not
// exist yet. Binary mode writes the text byte for byte. A failed write is not reported.
void writeText(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every file and link under `root`, as paths relative to it, sorted.
std::vector<std::string> filesUnder(const std::string& root)
{
    // The result is sorted so it can be compared with a sorted expected list. Directories are left
    // out unless they are links, so a tree that holds only empty folders gives an empty list.
    std::vector<std::string> files;
    // A missing root gives an empty list, because the directory iterator would throw on it.
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory() || entry.is_symlink()) files.push_back(fs::relative(entry.path(), root).string());
    std::sort(files.begin(), files.end());
    return files;
}

// Parses JSON text and writes it back with no indentation or spaces, so manifests compare equal
// whatever their layout. jsoncpp writes object members in sorted order, which is why the
// hand-built manifests below list their keys alphabetically. Text that does not parse comes back
// prefixed "not JSON:", which never equals an expected manifest, so the test fails and shows what
// was read.
std::string compact(const std::string& jsonText)
{
    Json::Value value;
    std::string errors;
    std::istringstream in(jsonText);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) return "not JSON: " + errors + jsonText;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

// Builds the expected Chromium manifest directly in compact form, keys in alphabetical order:
// allowed_origins, description, name, path, type. It matches `compact` of a real manifest only
// when `description`, the host path and the id need no JSON escaping.
std::string chromiumManifest(const std::string& hostPath, const std::string& id)
{
    return R"({"allowed_origins":["chrome-extension://)" + id + R"(/"],"description":")" + description + R"(","name":")" +
           hostName + R"(","path":")" + hostPath + R"(","type":"stdio"})";
}

// The Firefox form lists the add-on id as it is under allowed_extensions, with no scheme around
// it.
std::string firefoxManifest(const std::string& hostPath, const std::string& id)
{
    return R"({"allowed_extensions":[")" + id + R"("],"description":")" + description + R"(","name":")" + hostName +
           R"(","path":")" + hostPath + R"(","type":"stdio"})";
}

unsigned permissions(const std::string& path)
{
    // If stat fails, the zeroed struct makes this return 0, which fails every 0644 or 0755
    // expectation instead of passing by accident.
    struct stat status {};
    ::stat(path.c_str(), &status);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits,
    // so a plain file with rw-r--r-- gives 0644.
    return status.st_mode & 07777;
}

// The install step of the manifests and the script, run as `cmake --install` runs it.
Outcome installManifests(const std::string& prefix, const std::string& destdir,
                     const std::vector<std::pair<std::string, std::string>>& changes = {})
{
    // Defaults that an install with valid settings takes. The test ids are used, so the manifests
    // exist even in a build whose own ids are "undefined".
    std::vector<std::pair<std::string, std::string>> settings {{"CMAKE_INSTALL_PREFIX", prefix},
                                                               {"QETH_HOST_NAME", hostName},
                                                               {"QETH_CHROME_EXTENSION_ID", QETH_TEST_CHROME_ID},
                                                               {"QETH_FIREFOX_EXTENSION_ID", QETH_TEST_FIREFOX_ID},
                                                               {"QETH_HOST_INSTALL_DIR", QETH_HOST_INSTALL_DIR},
                                                               {"QETH_SCRIPT_INSTALL_DIR", QETH_INSTALL_BINDIR}};
    // A change replaces the value of a setting that is already listed, and a name not in the list
    // is ignored. For example, {"QETH_HOST_NAME", "com..host"} rewrites only the second entry.
    for (const auto& [name, value] : changes)
        for (auto& setting : settings)
            if (setting.first == name) setting.second = value;
    std::vector<std::string> arguments;
    // All -D definitions are placed before -P, because CMake's script mode applies only the
    // definitions that come before it.
    for (const auto& [name, value] : settings) arguments.push_back("-D" + name + "=" + value);
    arguments.push_back("-P");
    arguments.push_back(std::string(QETH_SOURCE_DIR) + "/cmake/InstallManifests.cmake");
    // An empty destdir passes the bare name "DESTDIR" rather than an assignment. The test that
    // does this expects the files directly under the prefix.
    return run(QETH_CMAKE_PROGRAM, arguments, {destdir.empty() ? "DESTDIR" : "DESTDIR=" + destdir});
}

TEST(Install, ProgramsAndScriptUnderThePrefixAndNoManifestForUndefinedIds)
{
    // Only a build with both ids "undefined" installs no manifest at all. Any other build is
    // covered by the test that installs manifests with explicit ids.
    if (std::string(QETH_CHROME_EXTENSION_ID) != "undefined" || std::string(QETH_FIREFOX_EXTENSION_ID) != "undefined")
        GTEST_SKIP() << "this build allows extensions; the manifests are checked by ManifestsInTheSystemFoldersOfThePrefix";
    TempDirectory stage;
    // A full install staged under DESTDIR. With the prefix /opt/qeth, every file lands under
    // stage/opt/qeth.
    const Outcome result = run(QETH_CMAKE_PROGRAM, {"--install", QETH_BUILD_DIR, "--prefix", "/opt/qeth"}, {"DESTDIR=" + stage.path()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("-- No manifest for Chromium and Google Chrome: QETH_CHROME_EXTENSION_ID is undefined\n"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("-- No manifest for Firefox: QETH_FIREFOX_EXTENSION_ID is undefined\n"), std::string::npos)
        << result.output;
    // These paths have no leading slash, because filesUnder reports paths relative to the stage.
    const std::string bin = std::string("opt/qeth/") + QETH_INSTALL_BINDIR;
    const std::string hostDirectory = std::string("opt/qeth/") + QETH_HOST_INSTALL_DIR;
    const std::string host = hostDirectory + "/qeth-native-host";
    std::vector<std::string> programs {bin + "/qeth-certstore", bin + "/qeth-register-host", host};
    std::vector<std::string> modules;
    for (const char* module : {"/qeth-certificates.so", "/qeth-inventory.so", "/qeth-fingerprint.so"})
        modules.push_back(hostDirectory + module);
    std::vector<std::string> expected = programs;
    expected.insert(expected.end(), modules.begin(), modules.end());
    std::sort(expected.begin(), expected.end());
    // An exact list: the three programs and three modules, and neither a manifest nor anything
    // else.
    EXPECT_EQ(filesUnder(stage.path()), expected);
    for (const std::string& file : programs) EXPECT_EQ(permissions(stage.path() + "/" + file), 0755u) << file;
    for (const std::string& file : modules) EXPECT_EQ(permissions(stage.path() + "/" + file), 0644u) << file;

    // The installed host finds its modules beside it.
    TempDirectory hostTemp;
    // Runs the staged host with a framed request that the fingerprint module answers. A real
    // answer shows that the host loaded its modules from its own folder. TMPDIR and the platform
    // root point at a fresh temporary folder.
    const Qeth::Tools::HostRun answer =
        Qeth::Tools::runHost(stage.path() + "/" + host, {"id_unknown"},
                             Qeth::Tools::frame(R"({"action":"get_complement_fingerprint_supportedlist","tabid":2})"),
                             {"XDG_RUNTIME_DIR", "TMPDIR=" + hostTemp.path(),
                              "QETH_PLATFORM_ROOT=" + hostTemp.path() + "/platform"});
    std::string body;
    ASSERT_TRUE(Qeth::Tools::unframe(answer.output, body)) << answer.output;
    // `rfind(prefix, 0) == 0` holds only when the body starts with the given text. The list of
    // complements after it is not checked.
    EXPECT_EQ(body.rfind(R"({"action":"get_complement_fingerprint_supportedlist","complements":[)", 0), 0u) << body;

    const Outcome registration = run(stage.path() + "/" + bin + "/qeth-register-host", {}, {"HOME=" + stage.path() + "/home"});
    EXPECT_EQ(registration.exitCode, 1);
    EXPECT_EQ(registration.output, "qeth-register-host: this build allows no extension (QETH_CHROME_EXTENSION_ID and "
                                   "QETH_FIREFOX_EXTENSION_ID are undefined): nothing to register\n");
    EXPECT_FALSE(fs::exists(stage.path() + "/home"));
}

TEST(Install, ManifestsInTheSystemFoldersOfThePrefix)
{
    struct Case {
        std::string prefix;
        std::string chromium;
        std::string chrome;
        std::string firefox;
    };
    // With the prefix /usr the folders are those where the browsers of the system look.
    const Case cases[] = {
        {"/usr", "etc/chromium/native-messaging-hosts", "etc/opt/chrome/native-messaging-hosts",
         "usr/lib/mozilla/native-messaging-hosts"},
        {"/opt/qeth/", "opt/qeth/etc/chromium/native-messaging-hosts", "opt/qeth/etc/opt/chrome/native-messaging-hosts",
         "opt/qeth/lib/mozilla/native-messaging-hosts"},
    };
    // Each prefix gets its own fresh stage, so files from one case cannot satisfy the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        TempDirectory stage;
        const Outcome result = installManifests(c.prefix, stage.path());
        ASSERT_EQ(result.exitCode, 0) << result.output;
        std::string prefix = c.prefix;
        // A trailing slash is dropped, so "/opt/qeth/" and "/opt/qeth" lead to the same paths.
        if (prefix.back() == '/') prefix.pop_back();
        // substr(1) removes the leading slash to make the path stage-relative; for example, "/usr"
        // gives "usr/<bindir>/qeth-register-host".
        const std::string script = prefix.substr(1) + "/" + QETH_INSTALL_BINDIR + "/qeth-register-host";
        std::vector<std::string> expected {c.chromium + "/" + hostName + ".json", c.chrome + "/" + hostName + ".json",
                                           c.firefox + "/" + hostName + ".json", script};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(filesUnder(stage.path()), expected);

        const std::string host = prefix + "/" + QETH_HOST_INSTALL_DIR + "/qeth-native-host";
        const std::string chromium = stage.path() + "/" + c.chromium + "/" + hostName + ".json";
        EXPECT_EQ(compact(readText(chromium)), chromiumManifest(host, QETH_TEST_CHROME_ID));
        // Chrome's manifest must be byte-identical to Chromium's, since both browsers take the
        // same allowed_origins form.
        EXPECT_EQ(readText(stage.path() + "/" + c.chrome + "/" + hostName + ".json"), readText(chromium));
        const std::string firefox = stage.path() + "/" + c.firefox + "/" + hostName + ".json";
        EXPECT_EQ(compact(readText(firefox)), firefoxManifest(host, QETH_TEST_FIREFOX_ID));
        EXPECT_EQ(permissions(chromium), 0644u);
        EXPECT_EQ(permissions(firefox), 0644u);
        EXPECT_EQ(permissions(stage.path() + "/" + script), 0755u);
        // The script copies the manifests from where the package puts them.
        const std::string scriptText = readText(stage.path() + "/" + script);
        // The script names the manifests by their absolute installed paths, quoted in single
        // quotes. That is the stage-relative folder with the leading slash put back.
        EXPECT_NE(scriptText.find("chromium_manifest='/" + c.chromium + "/" + hostName + ".json'"), std::string::npos);
        EXPECT_NE(scriptText.find("firefox_manifest='/" + c.firefox + "/" + hostName + ".json'"), std::string::npos);
        EXPECT_NE(scriptText.find("host='" + host + "'"), std::string::npos);
    }
}

TEST(Install, SettingsThatNoBrowserTakesStopTheInstall)
{
    struct Case {
        std::string variable;
        std::string value;
        std::string message;
    };
    const Case cases[] = {
        {"QETH_HOST_NAME", "Com.Example.Host", "QETH_HOST_NAME \"Com.Example.Host\" is not a native-messaging host name"},
        {"QETH_HOST_NAME", "com..host", "QETH_HOST_NAME \"com..host\" is not a native-messaging host name"},
        {"QETH_HOST_NAME", "com.host.", "QETH_HOST_NAME \"com.host.\" is not a native-messaging host name"},
        {"QETH_CHROME_EXTENSION_ID", "abcdefghijklmnopabcdefghijklmno",
         "QETH_CHROME_EXTENSION_ID \"abcdefghijklmnopabcdefghijklmno\" is not a Chrome extension id"},
        {"QETH_CHROME_EXTENSION_ID", "abcdefghijklmnopabcdefghijklmnoq",
         "QETH_CHROME_EXTENSION_ID \"abcdefghijklmnopabcdefghijklmnoq\" is not a Chrome extension id"},
        {"QETH_CHROME_EXTENSION_ID", "", "QETH_CHROME_EXTENSION_ID \"\" is not a Chrome extension id"},
        {"QETH_FIREFOX_EXTENSION_ID", "addon.example.org", "QETH_FIREFOX_EXTENSION_ID \"addon.example.org\" is not a Firefox add-on id"},
        {"QETH_FIREFOX_EXTENSION_ID", "a\"b@example.org", "is not a Firefox add-on id"},
        {"CMAKE_INSTALL_PREFIX", "/opt/q\"x", "must be an absolute path without quotes"},
        {"CMAKE_INSTALL_PREFIX", "opt/qeth", "must be an absolute path without quotes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable + "=" + c.value);
        TempDirectory stage;
        // Each case starts from the valid /usr settings with exactly one value changed, so the
        // only possible reason for the failure is that value.
        const Outcome result = installManifests("/usr", stage.path(), {{c.variable, c.value}});
        EXPECT_NE(result.exitCode, 0);
        // CMake breaks the message over lines.
        std::string said;
        std::istringstream words(result.output);
        // The words are rejoined with single spaces, so a message that CMake wrapped and indented
        // over several lines still matches its one-line form.
        for (std::string word; words >> word;) said += (said.empty() ? "" : " ") + word;
        EXPECT_NE(said.find(c.message), std::string::npos) << result.output;
        // A refused setting must leave the stage empty; nothing is written before the checks fail.
        EXPECT_EQ(filesUnder(stage.path()), std::vector<std::string>{});
    }
}

// The per-user folders of a home without XDG_CONFIG_HOME.
struct UserFolders {
    // Chromium and Chrome folders go under `config` when it is given, otherwise under
    // home/.config. Firefox always uses home/.mozilla, whatever `config` is.
    explicit UserFolders(const std::string& home, const std::string& config = "")
        : chromium((config.empty() ? home + "/.config" : config) + "/chromium/NativeMessagingHosts"),
          chrome((config.empty() ? home + "/.config" : config) + "/google-chrome/NativeMessagingHosts"),
          firefox(home + "/.mozilla/native-messaging-hosts")
    {
    }
    std::string chromium;
    std::string chrome;
    std::string firefox;
};

TEST(Install, TheInstalledScriptRegistersTheInstalledHost)
{
    TempDirectory root;
    const std::string prefix = root.path() + "/prefix";
    const std::string home = root.path() + "/home";
    // No DESTDIR here, so the manifests and the script are written into the prefix itself, and the
    // script's paths point at real files.
    ASSERT_EQ(installManifests(prefix, "").exitCode, 0);
    const std::string script = prefix + "/" + QETH_INSTALL_BINDIR + "/qeth-register-host";
    const std::string host = prefix + "/" + QETH_HOST_INSTALL_DIR + "/qeth-native-host";

    // The first run comes before any host file exists at the installed path. It must refuse with
    // exit 1 and create nothing under HOME.
    Outcome result = run(script, {}, {"HOME=" + home, "XDG_CONFIG_HOME"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "qeth-register-host: the host " + host + " is not there: build or install it first\n");
    EXPECT_FALSE(fs::exists(home));

    // A minimal executable script at the host's path, mode 0700, is enough for the registration
    // script to accept it as present.
    writeText(host, "#!/bin/sh\n");
    fs::permissions(host, fs::perms::owner_all);
    result = run(script, {}, {"HOME=" + home, "XDG_CONFIG_HOME"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const UserFolders user(home);
    const std::string chromium = prefix + "/etc/chromium/native-messaging-hosts/" + hostName + ".json";
    const std::string chrome = prefix + "/etc/opt/chrome/native-messaging-hosts/" + hostName + ".json";
    const std::string firefox = prefix + "/lib/mozilla/native-messaging-hosts/" + hostName + ".json";
    // Each per-user manifest is a byte copy of the one installed under the prefix.
    EXPECT_EQ(readText(user.chromium + "/" + hostName + ".json"), readText(chromium));
    EXPECT_EQ(readText(user.chrome + "/" + hostName + ".json"), readText(chrome));
    EXPECT_EQ(readText(user.firefox + "/" + hostName + ".json"), readText(firefox));
    EXPECT_EQ(compact(readText(user.firefox + "/" + hostName + ".json")), firefoxManifest(host, QETH_TEST_FIREFOX_ID));
}

class Registration : public testing::Test {
protected:
    // Runs the registration script from the test registration folder, with HOME in the fixture's
    // temporary folder. By default it passes the bare XDG_CONFIG_HOME entry, the case that
    // UserFolders with no config describes.
    Outcome registerHost(const std::vector<std::string>& arguments = {}, const std::string& config = "XDG_CONFIG_HOME") const
    {
        return run(std::string(QETH_TEST_REGISTRATION) + "/qeth-register-host", arguments, {"HOME=" + home(), config});
    }
    std::string home() const { return temp.path() + "/home"; }
    // The manifests the test registration folder holds for a browser ("chromium" or "firefox"),
    // which the script copies.
    std::string builtManifest(const std::string& browser) const
    {
        return readText(std::string(QETH_TEST_REGISTRATION) + "/" + browser + "/" + hostName + ".json");
    }

    TempDirectory temp;
};

TEST_F(Registration, TheBuiltHostForEachBrowserOfTheUser)
{
    const Outcome result = registerHost();
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const UserFolders user(home());
    const std::string file = "/" + hostName + ".json";
    // The script reports Chromium, Chrome and Firefox in that order, one line each.
    EXPECT_EQ(result.output, "registered: " + user.chromium + file + "\nregistered: " + user.chrome + file +
                                 "\nregistered: " + user.firefox + file + "\n");
    // Nothing else, no temporary file left behind.
    const std::vector<std::string> expected {".config/chromium/NativeMessagingHosts" + file,
                                             ".config/google-chrome/NativeMessagingHosts" + file,
                                             ".mozilla/native-messaging-hosts" + file};
    // Only the three manifests exist under home. Folders are not listed, so this does not say
    // whether the created folders remain.
    EXPECT_EQ(filesUnder(home()), expected);
    EXPECT_EQ(compact(builtManifest("chromium")), chromiumManifest(QETH_TEST_HOST, QETH_TEST_CHROME_ID));
    EXPECT_EQ(compact(builtManifest("firefox")), firefoxManifest(QETH_TEST_HOST, QETH_TEST_FIREFOX_ID));
    EXPECT_EQ(readText(user.chromium + file), builtManifest("chromium"));
    // Chrome gets the chromium manifest, not one of its own.
    EXPECT_EQ(readText(user.chrome + file), builtManifest("chromium"));
    EXPECT_EQ(readText(user.firefox + file), builtManifest("firefox"));
    EXPECT_EQ(permissions(user.firefox + file), 0644u);

    // Unregistered, nothing of it is left; a second time there is nothing to do.
    Outcome removal = registerHost({"--unregister"});
    EXPECT_EQ(removal.exitCode, 0) << removal.output;
    EXPECT_EQ(removal.output, "unregistered: " + user.chromium + file + "\nunregistered: " + user.chrome + file +
                                  "\nunregistered: " + user.firefox + file + "\n");
    EXPECT_EQ(filesUnder(home()), std::vector<std::string>{});
    // Unregistering when nothing is registered succeeds silently: exit 0, no output.
    removal = registerHost({"--unregister"});
    EXPECT_EQ(removal.exitCode, 0);
    EXPECT_EQ(removal.output, "");
}

TEST_F(Registration, ChromiumFoldersFollowAnAbsoluteXdgConfigHome)
{
    const std::string file = "/" + hostName + ".json";
    Outcome result = registerHost({}, "XDG_CONFIG_HOME=" + temp.path() + "/xdg");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const UserFolders xdg(home(), temp.path() + "/xdg");
    EXPECT_EQ(readText(xdg.chromium + file), builtManifest("chromium"));
    EXPECT_EQ(readText(xdg.chrome + file), builtManifest("chromium"));
    EXPECT_EQ(readText(xdg.firefox + file), builtManifest("firefox"));
    // With XDG_CONFIG_HOME set, home/.config is not created at all.
    EXPECT_FALSE(fs::exists(home() + "/.config"));

    // A relative XDG_CONFIG_HOME is not one: ~/.config.
    result = registerHost({}, "XDG_CONFIG_HOME=xdg");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(readText(UserFolders(home()).chromium + file), builtManifest("chromium"));
}

TEST_F(Registration, ReplacesOnlyItsOwnManifests)
{
    const UserFolders user(home());
    const std::string file = "/" + hostName + ".json";
    // Another host's manifest under this host's file name, another host's own file, and an older
    // manifest of this host.
    const std::string foreign = R"({"name": "org.example.other", "path": "/usr/bin/other"})";
    const std::string other = R"({"name": "org.example.other"})";
    writeText(user.firefox + file, foreign);
    writeText(user.chromium + "/org.example.other.json", other);
    writeText(user.chrome + file, "{\n  \"name\": \"" + hostName + "\",\n  \"path\": \"/old/host\"\n}\n");

    Outcome result = registerHost();
    // Exit 1 because one file was left alone. The two Chromium-family files were still written, so
    // one refusal does not stop the others.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "registered: " + user.chromium + file + "\nregistered: " + user.chrome + file +
                                 "\nqeth-register-host: left alone: " + user.firefox + file + " is not a manifest of " +
                                 hostName + "\n");
    // A file under this host's name whose "name" is another host's is never overwritten. The other
    // host's own file next to it is untouched too.
    EXPECT_EQ(readText(user.firefox + file), foreign);
    EXPECT_EQ(readText(user.chromium + "/org.example.other.json"), other);
    EXPECT_EQ(readText(user.chromium + file), builtManifest("chromium"));
    // The older manifest of this host, with a matching name but a different path and layout, is
    // replaced.
    EXPECT_EQ(readText(user.chrome + file), builtManifest("chromium"));

    result = registerHost({"--unregister"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "unregistered: " + user.chromium + file + "\nunregistered: " + user.chrome + file +
                                 "\nqeth-register-host: left alone: " + user.firefox + file + " is not a manifest of " +
                                 hostName + "\n");
    // Unregistering removes only the two manifests of this host. The foreign file under this
    // host's name and the other host's file remain.
    EXPECT_EQ(filesUnder(home()), (std::vector<std::string>{".config/chromium/NativeMessagingHosts/org.example.other.json",
                                                            ".mozilla/native-messaging-hosts" + file}));
    EXPECT_EQ(readText(user.firefox + file), foreign);
}

TEST_F(Registration, RefusesWhatItCannotDo)
{
    struct Case {
        std::string script;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        int exitCode;
        std::string output;
    };
    const std::string testScript = std::string(QETH_TEST_REGISTRATION) + "/qeth-register-host";
    const std::string usage = "usage: qeth-register-host [--unregister]\n";
    // Bad arguments give exit 2 and the usage line. A HOME that is unset or relative gives exit 1.
    std::vector<Case> cases {
        {testScript, {"--remove"}, {"HOME=" + home()}, 2, usage},
        {testScript, {"--unregister", "again"}, {"HOME=" + home()}, 2, usage},
        {testScript, {}, {"HOME"}, 1, "qeth-register-host: HOME is not an absolute folder\n"},
        {testScript, {}, {"HOME=home"}, 1, "qeth-register-host: HOME is not an absolute folder\n"},
    };
    // The built script is refused only when both ids are undefined, so that case is added only for
    // such a build.
    if (std::string(QETH_CHROME_EXTENSION_ID) == "undefined" && std::string(QETH_FIREFOX_EXTENSION_ID) == "undefined")
        cases.push_back({std::string(QETH_BUILD_DIR) + "/native-messaging/qeth-register-host", {}, {"HOME=" + home()}, 1,
                         "qeth-register-host: this build allows no extension (QETH_CHROME_EXTENSION_ID and "
                         "QETH_FIREFOX_EXTENSION_ID are undefined): nothing to register\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script + " " + (c.arguments.empty() ? "" : c.arguments[0]));
        const Outcome result = run(c.script, c.arguments, c.environment);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.output, c.output);
        // No refused case may create HOME.
        EXPECT_FALSE(fs::exists(home()));
    }
}

}  // namespace
