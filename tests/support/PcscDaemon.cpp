/*
 * Runs pcscd and vicc as child processes for tests and, by polling the PC/SC API, waits until each
 * is usable. start refuses when pcscd is missing or some pcscd already answers, then spawns it and
 * polls until SCardListReaders succeeds. insertCard needs that daemon: it makes a temporary Python
 * path folder, spawns vicc and polls until the first reader reports a card. The two pids and the
 * folder are the shared state; removeCard ends vicc and deletes the folder, stop does that and
 * then ends pcscd, and the destructor calls stop.
 */
#include "PcscDaemon.h"

#include <PCSC/winscard.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Qeth::Test {
namespace {

// Absolute paths, checked with access or is_directory before spawning, so a missing program gives
// a skip reason instead of a child that fails in execv.
constexpr const char* pcscdProgram = "/usr/sbin/pcscd";
constexpr const char* viccProgram = "/usr/bin/vicc";
// Where Debian 12 puts the vicc modules, and the module vicc imports as "Crypto".
constexpr const char* viccModules = "/usr/lib/python3/site-packages/virtualsmartcard";
constexpr const char* cryptodome = "/usr/lib/python3/dist-packages/Cryptodome";

// Returns the child pid to the parent, or -1 when fork fails, which start and insertCard test. The
// child sends its standard streams to /dev/null, adds the given variables and runs argv[0] as a
// path, with no PATH search; if execv fails it leaves with 127.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
{
    const pid_t child = ::fork();
    if (child != 0) return child;
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // putenv keeps the pointer, not a copy; that holds here because the child's copy of
    // `environment` lives until execv replaces the process.
    for (const std::string& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Sends SIGTERM, then waits without a time limit until the child has ended, and sets the pid to -1
// so that a second call does nothing.
void terminate(pid_t& child)
{
    if (child <= 0) return;
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    child = -1;
}

// Does not block; true only when the child has ended, and that call also reaps it.
bool exited(pid_t child)
{
    int status = 0;
    return ::waitpid(child, &status, WNOHANG) == child;
}

// Polls `ready` for up to ten seconds; false as soon as the child ends.
template <typename Ready>
bool waitFor(pid_t child, Ready ready)
{
    // 200 rounds of 50 ms make the ten seconds; `ready` is asked before the exit check in each
    // round.
    for (int i = 0; i < 200; ++i) {
        if (ready()) return true;
        if (exited(child)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// With a null buffer SCardListReaders only asks for the length, and it succeeds only when the
// daemon has at least one reader.
bool readersListed()
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    DWORD length = 0;
    const LONG listed = SCardListReaders(context, nullptr, nullptr, &length);
    SCardReleaseContext(context);
    return listed == SCARD_S_SUCCESS;
}

// A timeout of 0 with SCARD_STATE_UNAWARE returns the reader's current state at once instead of
// waiting for a change.
bool cardPresent()
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    SCARD_READERSTATE state {};
    state.szReader = PcscDaemon::firstReader;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const bool present = SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS &&
                         (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    SCardReleaseContext(context);
    return present;
}

}  // namespace

PcscDaemon::~PcscDaemon() { stop(); }

// SCardEstablishContext succeeds only when a daemon answers, so this also finds a pcscd that this
// object did not start.
bool PcscDaemon::serviceAnswers()
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    SCardReleaseContext(context);
    return true;
}

bool PcscDaemon::start(std::string& reason)
{
    if (::access(pcscdProgram, X_OK) != 0) {
        reason = "pcscd is not installed";
        return false;
    }
    // Refusing here means a test never uses or terminates a pcscd that it did not start.
    if (serviceAnswers()) {
        reason = "another pcscd is already running";
        return false;
    }
    daemon = spawn({pcscdProgram, "--foreground"}, {});
    if (daemon < 0 || !waitFor(daemon, readersListed)) {
        terminate(daemon);
        reason = "pcscd did not come up with readers (is vsmartcard-vpcd installed?)";
        return false;
    }
    return true;
}

bool PcscDaemon::insertCard(std::string& reason)
{
    if (daemon < 0) {
        reason = "pcscd is not running";
        return false;
    }
    if (::access(viccProgram, X_OK) != 0 || !std::filesystem::is_directory(viccModules) ||
        !std::filesystem::is_directory(cryptodome)) {
        reason = "vicc or its Python modules are not installed";
        return false;
    }
    // vicc imports "Crypto": a folder where that name leads to Cryptodome.
    std::error_code error;
    // mkdtemp replaces the XXXXXX in place, so `pattern` holds the folder it made.
    std::string pattern = (std::filesystem::temp_directory_path(error) / "qeth-vicc-XXXXXX").string();
    if (error || ::mkdtemp(pattern.data()) == nullptr) {
        reason = "no temporary folder";
        return false;
    }
    pythonDirectory = pattern;
    // The folder comes after viccModules in PYTHONPATH, so "Crypto" is looked up there and leads
    // to Cryptodome.
    std::filesystem::create_directory_symlink(cryptodome, pythonDirectory + "/Crypto");
    card = spawn({viccProgram, "-t", "iso7816"}, {"PYTHONPATH=" + std::string(viccModules) + ":" + pythonDirectory});
    // removeCard ends vicc and also deletes the temporary folder made above.
    if (card < 0 || !waitFor(card, cardPresent)) {
        removeCard();
        reason = "vicc did not put its card into " + std::string(firstReader);
        return false;
    }
    return true;
}

void PcscDaemon::removeCard()
{
    terminate(card);
    if (!pythonDirectory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(pythonDirectory, ignored);
        pythonDirectory.clear();
    }
}

// vicc is ended before pcscd.
void PcscDaemon::stop()
{
    removeCard();
    terminate(daemon);
}

}  // namespace Qeth::Test
