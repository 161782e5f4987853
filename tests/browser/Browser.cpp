/*
 * Runs a real browser headless with a test extension that is given a list of native requests (host
 * and message) and whose outcomes arrive as posts to a local HTTP server. exchange copies the
 * extension, writes its config.json with the server's port and the requests, builds the arguments
 * for the chosen kind, starts the browser through BrowserProcess, and polls the server until every
 * outcome has arrived, the timeout passes or the browser ends. The session's temporary folder
 * holds the profile, the log and the copied extension, and its path is the marker used to find
 * processes that left the browser's group.
 */
#include "tests/browser/Browser.h"

#include "tests/support/FileText.h"
#include "tests/support/JsonText.h"
#include "tests/support/TestServers.h"
#include "tools/client/HostProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Qeth::Test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The programs themselves: Debian's /usr/bin/chromium is a wrapper that adds flags and
// environment of its own.
const char* const chromiumProgram = "/usr/lib/chromium/chromium";
const char* const firefoxProgram = "/usr/lib/firefox-esr/firefox-esr";

// Truncates and rewrites the file; a failed flush becomes an exception, so a config or profile
// file that did not get written stops the session.
void writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// A browser started in a process group of its own, so that whatever it starts (renderers, the
// native hosts) can be ended with it.
class BrowserProcess {
public:
    // argv and envp point into the local string vectors, which must outlive posix_spawn; standard
    // input reads /dev/null, and standard output and error both go to the log file.
    BrowserProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, const std::string& logFile, std::string marker)
        : marker(std::move(marker))
    {
        std::vector<std::string> argvText {program};
        argvText.insert(argvText.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& text : argvText) argv.push_back(text.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText = Tools::changedEnvironment(environment);
        std::vector<char*> envp;
        for (std::string& text : envText) envp.push_back(text.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The dup2 runs after the open above, so standard error shares the log file opened for
        // standard output.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child the leader of a new group whose id equals its pid, which end()
        // later signals as -pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns its error number instead of setting errno, hence strerror(spawned).
        if (spawned != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
    ~BrowserProcess() { end(); }
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;

    // Whether the browser has ended (it is not reaped, so its id stays its own).
    bool ended() const
    {
        siginfo_t info {};
        // WNOWAIT leaves the child unreaped, so its pid, and with it the group id, cannot be
        // reused; an interrupted call counts as still running, and any other error counts as
        // ended.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
        return info.si_pid == pid;
    }

    // Asks the browser to quit, kills it when it does not within ten seconds, then kills what is
    // left of its process group while its id is still held, and any process that left the group
    // and still works in the session's private folder five seconds later; each by its id.
    void end()
    {
        // pid is -1 once end has run, so a second call, such as the destructor's, does nothing.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!ended()) ::kill(pid, SIGKILL);
        while (!ended()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(-pid, SIGKILL);
        int status = 0;
        // The browser is reaped only after its group has been killed, so the group id could not be
        // taken by another process in between; EINTR restarts the wait.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        endStrays();
    }

private:
    // Processes that work in the session's folder but left the browser's group (Chromium's crash
    // handlers start sessions of their own); they end by themselves soon after the browser.
    std::vector<pid_t> strays() const
    {
        std::vector<pid_t> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // A process counts as a stray when the marker appears anywhere in its command line.
            if (readText(entry.path() / "cmdline").find(marker) == std::string::npos) continue;
            const pid_t stray = static_cast<pid_t>(std::stol(name));
            // The test process itself is never signalled, whatever its command line holds.
            if (stray != ::getpid()) found.push_back(stray);
        }
        return found;
    }

    void endStrays() const
    {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!strays().empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Those still present after five seconds are killed; the list is read afresh, so processes
        // that ended in the meantime are not signalled.
        for (const pid_t stray : strays()) ::kill(stray, SIGKILL);
    }

    pid_t pid = -1;
    std::string marker;
};

}  // namespace

BrowserSession::BrowserSession(BrowserKind kind) : kind(kind)
{
    // Creates the config, cache, platform and temporary folders before any browser runs, because
    // the environment points the browser at them.
    for (const std::string& folder : {home() + "/.config", home() + "/.cache", platformRoot(), temporary()})
        fs::create_directories(folder);
}

std::string BrowserSession::program(BrowserKind kind)
{
    const char* path = kind == BrowserKind::Chromium ? chromiumProgram : firefoxProgram;
    // An empty string means the program is missing or not executable.
    return ::access(path, X_OK) == 0 ? path : "";
}

std::vector<std::string> BrowserSession::environment() const
{
    // The entries with '=' point home, the XDG config and cache folders, the temporary folder and
    // the platform root into the session; the bare names are handed to Tools::changedEnvironment
    // as they are.
    return {"HOME=" + home(),
            "XDG_CONFIG_HOME=" + home() + "/.config",
            "XDG_CACHE_HOME=" + home() + "/.cache",
            "XDG_DATA_HOME",
            "XDG_RUNTIME_DIR",
            "TMPDIR=" + temporary(),
            "QETH_PLATFORM_ROOT=" + platformRoot(),
            "DISPLAY",
            "WAYLAND_DISPLAY",
            "DBUS_SESSION_BUS_ADDRESS",
            "MOZ_CRASHREPORTER_DISABLE=1"};
}

std::vector<std::string> BrowserSession::chromiumArguments(const std::string& extension) const
{
    std::vector<std::string> arguments {"--headless=new",
                                        "--user-data-dir=" + home() + "/.config/chromium",
                                        "--load-extension=" + extension,
                                        "--disable-background-networking",
                                        "--disable-component-update",
                                        "--disable-sync",
                                        "--no-first-run",
                                        "--no-default-browser-check",
                                        "--disable-gpu",
                                        "--enable-logging=stderr",
                                        "--v=0"};
    // Running as root needs --no-sandbox, or the browser refuses to start.
    if (::geteuid() == 0) arguments.push_back("--no-sandbox");
    arguments.push_back("about:blank");
    return arguments;
}

std::vector<std::string> BrowserSession::firefoxArguments(const std::string& extension) const
{
    // An unsigned add-on dropped into the profile's extensions folder, enabled at start.
    const std::string profile = temp.path() + "/firefox-profile";
    fs::create_directories(profile + "/extensions");
    const std::string xpi = profile + "/extensions/" + QETH_TEST_FIREFOX_ID + ".xpi";
    // python3's zipfile module packs the three extension files into the .xpi; a non-zero exit
    // stops the session with an exception.
    std::vector<std::string> zipArguments {"-m", "zipfile", "-c", xpi};
    for (const char* file : {"manifest.json", "background.js", "config.json"}) zipArguments.push_back(extension + "/" + file);
    if (Tools::runHost("/usr/bin/python3", zipArguments, "").exitCode != 0) throw std::runtime_error("cannot pack " + xpi);
    // user.js allows the unsigned add-on and enables it at start, and turns off updates, telemetry
    // and background network checks that a test run does not need.
    writeText(profile + "/user.js",
              "user_pref(\"xpinstall.signatures.required\", false);\n"
              "user_pref(\"extensions.autoDisableScopes\", 0);\n"
              "user_pref(\"extensions.update.enabled\", false);\n"
              "user_pref(\"extensions.getAddons.cache.enabled\", false);\n"
              "user_pref(\"app.update.auto\", false);\n"
              "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
              "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
              "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
              "user_pref(\"toolkit.telemetry.enabled\", false);\n"
              "user_pref(\"browser.safebrowsing.update.enabled\", false);\n"
              "user_pref(\"network.captive-portal-service.enabled\", false);\n"
              "user_pref(\"network.connectivity-service.enabled\", false);\n");
    // --no-remote keeps this instance from handing its start to a browser that is already running.
    return {"--headless", "--no-remote", "--profile", profile, "about:blank"};
}

std::vector<Json::Value> BrowserSession::exchange(const std::vector<NativeRequest>& requests,
                                                  std::chrono::seconds timeout)
{
    // The server lives for the whole exchange, so the port written into config.json stays valid
    // while the browser runs.
    TestHttpServer server;
    const bool chromium = kind == BrowserKind::Chromium;

    // The extension with the session's config.json beside its files.
    const std::string extension = temp.path() + (chromium ? "/extension-chromium" : "/extension-firefox");
    // The copy is made again from the extension's source folder each time, so no config.json from
    // an earlier exchange is left in it.
    fs::remove_all(extension);
    fs::copy(std::string(QETH_TEST_EXTENSION) + (chromium ? "/chromium" : "/firefox"), extension);
    Json::Value config(Json::objectValue);
    config["port"] = server.port();
    config["requests"] = Json::arrayValue;
    for (const NativeRequest& request : requests) {
        Json::Value item(Json::objectValue);
        item["host"] = request.host;
        item["message"] = request.message;
        config["requests"].append(item);
    }
    writeText(extension + "/config.json", compact(config));

    const std::vector<std::string> arguments = chromium ? chromiumArguments(extension) : firefoxArguments(extension);
    // One slot per request, left null until its outcome arrives, so outcomes come back in request
    // order whatever order they are posted in.
    std::vector<Json::Value> outcomes(requests.size());
    {
        // The browser lives only in this block: its destructor ends it and its strays before the
        // outcomes are returned.
        BrowserProcess browser(program(kind), arguments, environment(), temp.path() + "/browser.log", temp.path());
        const auto deadline = Clock::now() + timeout;
        std::size_t received = 0;
        // A request whose outcome has not arrived by the timeout, or before the browser ended,
        // keeps a null outcome.
        while (received < requests.size() && Clock::now() < deadline && !browser.ended()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::vector<std::string> posted = server.posted();
            // posted() gives every post so far, so only entries past received are new; received
            // counts posts, not distinct indexes.
            for (; received < posted.size(); ++received) {
                Json::Value outcome;
                std::string errors;
                std::istringstream in(posted[received]);
                // A post that is not JSON, lacks an unsigned index or names an index out of range
                // ends the session with an exception that carries the post's text.
                if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &outcome, &errors) || !outcome["index"].isUInt() ||
                    outcome["index"].asUInt() >= outcomes.size())
                    throw std::runtime_error("the extension reported something else: " + posted[received]);
                // A later post with the same index replaces the earlier outcome.
                outcomes[outcome["index"].asUInt()] = outcome;
            }
        }
    }
    return outcomes;
}

// The combined standard output and error of the last browser run, as BrowserProcess wrote them.
std::string BrowserSession::browserLog() const { return readText(temp.path() + "/browser.log"); }

}  // namespace Qeth::Test
