// The complement loader, the polling wait, the answer's channel, the fingerprint readers and the
// manager's choice, inside the test process.
#include "extension/fingerprint/ComplementFingerprintInterface.h"
#include "extension/fingerprint/FingerprintManager.h"
#include "extension/host/ExtensionException.h"
#include "extension/host/RequestHandler.h"
#include "extension/host/ResponseChannel.h"
#include "tests/support/ExpectHostRaise.h"
#include "tests/support/FileText.h"
#include "tests/support/ForeignOwner.h"
#include "tests/support/HostTestEnvironment.h"
#include "tests/support/LibraryBuild.h"
#include "tests/support/OpenDescriptors.h"
#include "tests/support/ScopedCurrentDirectory.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace Ext = Qeth::Extension;
using Qeth::Extension::RequestHandler;
using Qeth::Test::readText;
using Qeth::Test::TempDirectory;

namespace {

// Runs the test in a private current directory (where the installer writes and the loader looks).
class InCurrentDirectory : public ::testing::Test {
protected:
    // The directory change is held in an optional so it begins in SetUp, once the directory member
    // exists, and is undone in TearDown, before the fixture and its temporary directory are
    // destroyed. Subclasses that override these call them first and last, as ComplementLoader
    // does.
    void SetUp() override { inDirectory.emplace(directory.path()); }
    void TearDown() override { inDirectory.reset(); }

    // Declared before inDirectory, so it is constructed first and destroyed last.
    TempDirectory directory;
    std::optional<Qeth::Test::ScopedCurrentDirectory> inDirectory;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The loader

class ComplementLoader : public InCurrentDirectory {
protected:
    // The base SetUp runs first, so directory.path() is already the current directory.
    // QETH_PROBE_MARKER then names a file there that the probe library's constructor appends
    // "loaded\n" to, so the file's existence tells whether any probe code ran.
    void SetUp() override
    {
        InCurrentDirectory::SetUp();
        marker = directory.path() + "/marker";
        ::setenv("QETH_PROBE_MARKER", marker.c_str(), 1);
    }
    // Undoes SetUp in reverse order: the variable is removed before the directory change ends.
    void TearDown() override
    {
        ::unsetenv("QETH_PROBE_MARKER");
        InCurrentDirectory::TearDown();
    }
    // Constructs CustomLoadLibrary for name and requires the not-installed raise from
    // ComplementFingerprintInterface.cpp, with name as its extra text. It also requires exactly
    // two log messages: the loader's error carrying code, then the exception line. For example,
    // expectRefused("hamster-dx-v1.dll", "5") needs the first message to be
    // "Qeth::Extension::CustomLoadLibrary::CustomLoadLibrary:39: LoadLibrary Error: 5".
    void expectRefused(const std::string& name, const std::string& code)
    {
        Qeth::Test::LogCapture log;
        Qeth::Test::expectHostRaise([&] { Ext::CustomLoadLibrary library(name); }, "ComplementFingerprintInterface.cpp",
                                    {Ext::Errors::FINGERPRINT_COMPLEMENT_NOT_INSTALLED, name,
                                     "Qeth::Extension::CustomLoadLibrary::CustomLoadLibrary"});
        const std::vector<std::string> lines = log.messages();
        // Asserted rather than expected, so lines[1] below is never read past the end.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Qeth::Extension::CustomLoadLibrary::CustomLoadLibrary:39: LoadLibrary Error: " + code);
        EXPECT_NE(lines[1].find("CustomLoadLibrary:41: EXCEPTION: "), std::string::npos) << lines[1];
    }

    // Full path of the marker file; it exists only if a probe library's constructor ran.
    std::string marker;
};

// The probe, copied into the current directory under an allowed complement's name, is found by its
// bare name. Its exported qethProbeValue returns 42, the default QETH_PROBE_VALUE.
TEST_F(ComplementLoader, AllowedLibraryInTheCurrentDirectoryLoadsByItsBareName)
{
    std::filesystem::copy_file(QETH_PROBE_ALLOWED, "hamster-dx-v1.dll");
    {
        Ext::CustomLoadLibrary library("hamster-dx-v1.dll");
        ASSERT_NE(library.getModule(), nullptr);
        const auto value = reinterpret_cast<int (*)()>(GetProcAddress(library.getModule(), "qethProbeValue"));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value(), 42);
    }
    // The constructor appends one line each time it runs, so exactly one "loaded\n" after the
    // scope shows that it ran, and only once.
    EXPECT_EQ(readText(marker), "loaded\n");
}

// Even below folders only root and the user may change, where libraries load by their path, an
// allowed library loads through the file whose bytes were checked: the path could lead to other
// bytes by the time the dynamic loader opened it.
TEST_F(ComplementLoader, AnAllowedLibraryLoadsThroughTheFileWhoseBytesWereChecked)
{
    // The temporary directory is made under the base that strictTempBase picks below
    // QETH_BINARY_DIR, and the whole test body works inside it.
    TempDirectory strict(Qeth::Test::strictTempBase(QETH_BINARY_DIR));
    Qeth::Test::ScopedCurrentDirectory inStrict(strict.path());
    std::filesystem::copy_file(QETH_PROBE_ALLOWED, "hamster-dx-v1.dll");
    Ext::CustomLoadLibrary library("hamster-dx-v1.dll");
    const auto value = reinterpret_cast<void*>(GetProcAddress(library.getModule(), "qethProbeValue"));
    ASSERT_NE(value, nullptr);
    Dl_info where{};
    ASSERT_NE(::dladdr(value, &where), 0);
    // dladdr names the file the symbol's object was mapped from (rfind at position 0 is a prefix
    // test). A name starting with "/proc/self/fd/" shows the loader opened the library through the
    // already-open descriptor rather than by its path.
    EXPECT_EQ(std::string(where.dli_fname).rfind("/proc/self/fd/", 0), 0u) << where.dli_fname;
}

// Both refusals give the same code. First the current directory is made writable by everyone; then
// it goes back to 0700 and the library file itself becomes writable by everyone.
TEST_F(ComplementLoader, AnAllowedLibraryThatAnotherUserCouldSwapIsNeverRun)
{
    std::filesystem::copy_file(QETH_PROBE_ALLOWED, "hamster-dx-v1.dll");
    // Its folder open to others, then the file itself: refused before any of its code runs.
    ::chmod(directory.path().c_str(), 0777);
    expectRefused("hamster-dx-v1.dll", "5");
    ::chmod(directory.path().c_str(), 0700);
    ::chmod("hamster-dx-v1.dll", 0666);
    expectRefused("hamster-dx-v1.dll", "5");
    // The marker is still absent after both refusals, so the probe's constructor never ran.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// With nothing under the name, the loader reports 126. A file with other bytes and an empty file
// both report 577 instead, so the log tells a missing file from a refused one.
TEST_F(ComplementLoader, PlantedEmptyOrMissingLibraryIsNeverRun)
{
    expectRefused("hamster-dx-v1.dll", "126");
    // Other bytes under the complement's name: refused before any of its code runs, and the file
    // that was opened to be checked is closed (the log, opened by the first refusal, stays open).
    std::filesystem::copy_file(QETH_PROBE_PLANTED, "suprema-biomini-v1.dll");
    const std::size_t descriptors = Qeth::Test::openDescriptors();
    expectRefused("suprema-biomini-v1.dll", "577");
    EXPECT_EQ(Qeth::Test::openDescriptors(), descriptors);
    // An empty file (a download cut short) is no allowed library either.
    std::ofstream("ftrscanapi.dll").close();
    expectRefused("ftrscanapi.dll", "577");
    EXPECT_EQ(Qeth::Test::openDescriptors(), descriptors);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// Each case builds, in its own folder, a dependency and a module named like a complement that
// needs it. The module is refused with 577 whether the dependency is beside it or in another
// user's folder, and neither marker appears. So the module's own check comes before anything it
// depends on is loaded or looked at.
TEST_F(ComplementLoader, WhatALibraryNotOnTheListNeedsIsNeitherLoadedNorJudged)
{
    // A library built here (so of bytes no list holds) under the complement's name needs
    // libqethdep.so from its RUNPATH "$ORIGIN/<folder>". Both leave a marker when loaded.
    const struct {
        const char* what;
        std::string folder;  // where libqethdep.so is, below the complement's folder
        bool foreign;        // that folder given to another user: refused, were it looked at
    } cases[] = {
        {"beside it", "", false},
        {"in a folder of another user", "/vendor", true},
    };
    // Each built library writes its own marker: the dependency reads QETH_DEPENDENCY_MARKER_FILE,
    // chosen through its -D flag, and the module reads QETH_MARKER_FILE. Both variables are set
    // around the whole loop.
    const std::string dependencyMarker = directory.path() + "/dependency-ran";
    const Qeth::Test::ScopedEnvironment dependencyVariable("QETH_DEPENDENCY_MARKER_FILE", dependencyMarker.c_str());
    const Qeth::Test::ScopedEnvironment moduleVariable("QETH_MARKER_FILE", marker.c_str());
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // Each case starts without markers, so a file left by one case cannot decide the next.
        std::filesystem::remove(dependencyMarker);
        std::filesystem::remove(marker);
        // &test - cases is the case's index. The first case builds in "<dir>/0", the second in
        // "<dir>/1", with that case's dependency in "<dir>/1/vendor".
        const std::string place = directory.path() + "/" + std::to_string(&test - cases);
        const std::string folder = place + test.folder;
        // The soname makes the module's needed entry read libqethdep.so, which must then be found
        // through the module's RUNPATH.
        ASSERT_TRUE(Qeth::Test::buildLibrary(folder + "/libqethdep.so",
                                             {Qeth::Test::supportSource("DependencyAnswer.c"), Qeth::Test::supportSource("MarkerModule.c"),
                                              "-DQETH_MARKER_VARIABLE=\"QETH_DEPENDENCY_MARKER_FILE\"", "-Wl,-soname,libqethdep.so"}));
        // --no-as-needed keeps libqethdep.so in the module's needed list, and --enable-new-dtags
        // writes the search path as RUNPATH: "$ORIGIN" for the first case and "$ORIGIN/vendor" for
        // the second.
        ASSERT_TRUE(Qeth::Test::buildLibrary(place + "/suprema-biomini-v1.dll",
                                             {"-DQETH_DEPENDENT_MODULE", Qeth::Test::supportSource("DependencyAnswer.c"),
                                              Qeth::Test::supportSource("MarkerModule.c"), "-Wl,--no-as-needed", "-L" + folder,
                                              "-lqethdep", "-Wl,--enable-new-dtags,-rpath,$ORIGIN" + test.folder}));
        // Only the second case hands its vendor folder to the foreign user and group; the
        // assertion stops the case if chown fails.
        if (test.foreign) {
            ASSERT_EQ(::chown(folder.c_str(), Qeth::Test::foreignUid, Qeth::Test::foreignGid), 0);
        }
        // The module is opened by its bare name, so each case enters its own folder. Leaving it at
        // the end of the iteration returns to the fixture's directory.
        const Qeth::Test::ScopedCurrentDirectory inPlace(place);
        expectRefused("suprema-biomini-v1.dll", "577");
        EXPECT_FALSE(std::filesystem::exists(dependencyMarker));
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

// First the allowed dependent probe loads with its dependency copied beside it, and that
// dependency's marker shows its code ran. Then, only when running as root, the dependency is given
// to another user and the whole load is refused with 5, with no marker.
TEST_F(ComplementLoader, AnAllowedLibrarysOwnLibraryBesideItIsCheckedAndLoadedWithIt)
{
    // The allowed library finds what it needs beside it ("$ORIGIN"), in the current directory.
    const std::string dependency = std::filesystem::path(QETH_PROBE_DEPENDENCY).filename();
    const std::string dependencyMarker = directory.path() + "/dependency-ran";
    ::setenv("QETH_DEPENDENCY_MARKER_FILE", dependencyMarker.c_str(), 1);
    std::filesystem::copy_file(QETH_PROBE_DEPENDENT, "hamster-dx-v1.dll");
    std::filesystem::copy_file(QETH_PROBE_DEPENDENCY, dependency);
    {
        Ext::CustomLoadLibrary library("hamster-dx-v1.dll");
        const auto answer = reinterpret_cast<int (*)()>(GetProcAddress(library.getModule(), "qethTestModuleAnswer"));
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), 42);
    }
    // The marker appears only if the dependency's code ran, so the dependency really loaded along
    // with the module.
    EXPECT_TRUE(std::filesystem::exists(dependencyMarker));

    // Another user's library there: the allowed library is refused, and neither runs.
    std::filesystem::remove(dependencyMarker);
    // Giving a file to another user needs root, so without it this half of the test is skipped.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dependency.c_str(), Qeth::Test::foreignUid, Qeth::Test::foreignGid), 0);
        // The module itself is unchanged and was just loaded, yet it is refused: the dependency
        // beside it is checked too.
        expectRefused("hamster-dx-v1.dll", "5");
        EXPECT_FALSE(std::filesystem::exists(dependencyMarker));
    }
    ::unsetenv("QETH_DEPENDENCY_MARKER_FILE");
}

// ---------------------------------------------------------------------------------------------
// The polling wait

namespace {
using Clock = std::chrono::steady_clock;

// Elapsed seconds since start, as a double on the steady clock; for example 1.23 after 1230 ms.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A detection body: one question a round, a pause of 100 ms, then the tests.
struct Poll {
    // rounds starts at 0 and is raised before the comparison, so the first round is 1 and -1 never
    // matches.
    int fingerAtRound = -1;  // -1: the finger never comes
    // Atomic because pollingWait may run the body on a thread other than the test's, which reads
    // rounds afterwards.
    std::atomic<int> rounds{0};

    // Each round counts itself, pauses 100 ms, then returns true if this was the finger's round;
    // otherwise it returns false only if stop is set. The stop flag is read after the pause, so a
    // started round always finishes. With fingerAtRound = 3, it returns true after about 300 ms.
    bool operator()(const std::atomic<bool>& stop)
    {
        for (;;) {
            const bool present = ++rounds == fingerAtRound;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (present) return true;
            if (stop) return false;
        }
    }
};
}  // namespace

// Both modes of the third argument are checked. A finger at round 3, within a 5 s limit, ends
// after exactly three rounds in under a second. A finger that never comes makes pollingWait return
// false after at least the 1 s timeout.
TEST(PollingWait, EndsWhenTheConditionHoldsOrAfterTheTimeout)
{
    for (const bool stopOnlyOnTimeout : {false, true}) {
        Poll early;
        early.fingerAtRound = 3;
        Clock::time_point start = Clock::now();
        // std::ref is needed because Poll holds an atomic and so cannot be copied; it also lets
        // rounds be read from this same object afterwards.
        EXPECT_TRUE(Ext::pollingWait(std::ref(early), 5, stopOnlyOnTimeout));
        EXPECT_LT(secondsSince(start), 1.0);
        EXPECT_EQ(early.rounds, 3);

        Poll never;
        start = Clock::now();
        EXPECT_FALSE(Ext::pollingWait(std::ref(never), 1, stopOnlyOnTimeout));
        const double elapsed = secondsSince(start);
        EXPECT_GE(elapsed, 1.0);
        // The 0.5 s margin covers the 100 ms round under way when the timeout passes, plus
        // scheduling delay.
        EXPECT_LT(elapsed, 1.5);
    }
}

// A timeout of 0 or below does not skip the body: one round runs, returns false, and the call ends
// within half a second.
TEST(PollingWait, ZeroOrNegativeTimeoutStillMakesOneRound)
{
    for (const std::int64_t timeout : {std::int64_t{0}, std::int64_t{-5}}) {
        Poll never;
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(Ext::pollingWait(std::ref(never), timeout, false));
        // Exactly one round means the body's stop check after its first pause already saw stop
        // set.
        EXPECT_EQ(never.rounds, 1);
        EXPECT_LT(secondsSince(start), 0.5);
    }
}

// An exception thrown by the body leaves pollingWait on the test's thread as the same
// ExtensionException type, keeping its key and extra text.
TEST(PollingWait, ARaiseInsideTheTaskComesOutOnTheCallingThread)
{
    const auto failing = [](const std::atomic<bool>&) -> bool {
        throw Ext::ExtensionException(Qeth::Base::ErrorLocation("Driver.cpp", "f", 1),
                                      Ext::Errors::FINGERPRINT_SCANNER_NOT_FOUND, "NBioAPI_CheckFinger");
    };
    try {
        Ext::pollingWait(failing, 1, false);
        // Reached only if pollingWait returned normally.
        FAIL() << "no exception";
    } catch (const Ext::ExtensionException& error) {
        EXPECT_EQ(error.getKey(), "fingerprint.scanner.not.found");
        EXPECT_EQ(error.getExtraInfo(), "NBioAPI_CheckFinger");
    }
}

// ---------------------------------------------------------------------------------------------
// The answer's channel

TEST(ResponseChannel, WhatLibrariesPrintNeverReachesTheAnswer)
{
    // Standard output is pointed at a pipe while a ResponseChannel exists. Output written to
    // descriptor 1 through printf, iostream or write must not reach the pipe; only the frame given
    // to send may.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // Flushing both buffers before the switch keeps earlier buffered output out of the pipe.
    std::cout.flush();
    std::fflush(stdout);
    // A duplicate of the real standard output, kept so descriptor 1 can be restored. Closing the
    // pipe's write end right after the dup2 leaves descriptor 1 as its only writer, so the read
    // below sees end of file once descriptor 1 is restored.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    ::close(pipeEnds[1]);
    // Declared outside the block, so the result is checked only after standard output is restored.
    bool sent = false;
    {
        const Ext::ResponseChannel channel;
        std::printf("printed by a library");  // left in the C buffer until exit
        std::cout << "streamed by a library" << std::flush;
        (void)!::write(STDOUT_FILENO, "written by a library", 20);
        sent = channel.send("the frame");
        // Flushed while the channel still exists, so the printf text leaves the C buffer now and
        // falls under the check, instead of being written at process exit.
        std::fflush(stdout);
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string received;
    char buffer[256];
    // Reads until end of file, which arrives only when no descriptor refers to the pipe's write
    // end. A frame this small is already held in the pipe by then.
    for (ssize_t count; (count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, count);
    ::close(pipeEnds[0]);
    EXPECT_TRUE(sent);
    // Exactly the frame: nothing from the three writes above, and nothing added around the frame.
    EXPECT_EQ(received, "the frame");
}

// ---------------------------------------------------------------------------------------------
// The readers

namespace {
// A fresh RequestHandler for each request, so nothing carries over between requests; the result is
// processRequest's JSON answer.
Json::Value answerTo(const std::string& request)
{
    RequestHandler handler;
    return handler.processRequest(request, "id_unknown");
}

// One expected error answer: the request, then the key, code, raising function and its recorded
// position, extraInfo and description the answer must carry. line is 0 where function is empty.
struct ReaderError {
    std::string request;
    std::string key;
    std::string code;
    std::string function;  // empty for a plain std::exception
    int line;
    std::string extra;     // empty: no "extraInfo"
    std::string description;
};
}  // namespace

// Without "timeout", the capture timeout is 6 and the finger-on and finger-off timeouts are 0. A
// text counts by its leading number, so " +12abc" gives 12 and "7s" gives 7. For is_finger_on and
// is_finger_off, the top-level timeout fills the matching field and capture keeps 6; for
// get_finger_print, detectFingerBefore and detectFingerAfter carry those two.
TEST(FingerprintReaders, TimeoutsAcceptIntegersAndLeadingDigitsOfTexts)
{
    struct Case {
        std::string request;
        int capture, on, off;
    };
    for (const Case& c : {
             Case{R"({"action":"get_finger_print"})", 6, 0, 0},
             Case{R"({"action":"get_finger_print","timeout":10})", 10, 0, 0},
             Case{R"({"action":"get_finger_print","timeout":"10"})", 10, 0, 0},
             Case{R"({"action":"get_finger_print","timeout":" +12abc","detectFingerBefore":{"timeout":3},)"
                  R"("detectFingerAfter":{"timeout":"4"}})",
                  12, 3, 4},
             Case{R"({"action":"is_finger_on","timeout":"7s"})", 6, 7, 0},
             Case{R"({"action":"is_finger_off","timeout":2})", 6, 0, 2},
         }) {
        RequestHandler handler;
        handler.readRequest(c.request);
        EXPECT_EQ(handler.captureTimeout, c.capture) << c.request;
        EXPECT_EQ(handler.fingerOnTimeout, c.on) << c.request;
        EXPECT_EQ(handler.fingerOffTimeout, c.off) << c.request;
    }

    // Several other fields in one request: complementName is lowered, so "Hamster-DX-V1" becomes
    // "hamster-dx-v1", and the format texts map to their enum values.
    RequestHandler handler;
    handler.readRequest(R"({"action":"get_finger_print","outputFormat":"BASE64","nonce":"n1","wsqBitrate":0.75,)"
                        R"("complementName":"Hamster-DX-V1","imageFormat":"BMP"})");
    EXPECT_EQ(handler.outputDataFormat, Ext::BASE64);
    EXPECT_EQ(handler.nonce, "n1");
    EXPECT_FLOAT_EQ(handler.wsqBitrate, 0.75f);
    EXPECT_EQ(handler.complementName, "hamster-dx-v1");
    EXPECT_EQ(handler.imageFormat, Ext::BMP);
}

// Timeouts that are neither whole numbers nor numeric texts get request.json.invalid.timeout with
// -2106 from the validating function. 1e3 is refused like 10.5 even though its value is whole, and
// an object missing its timeout is refused rather than given a default. Texts without a leading
// number, a text beyond the int range, and -1 come back as std::exception answers with code "0",
// the library's own message and no "where".
TEST(FingerprintReaders, BadValuesGetTheirKeyCodeLineAndExtraText)
{
    const std::string handler = "Qeth::Extension::RequestHandler::";
    // Install needs complementBaseUrl. futronic-fs88h-dep-v1, although it names a dependency
    // record, is unknown as a complement to install. An empty imageFormat is an unknown data
    // format.
    for (const ReaderError& c : {
             ReaderError{R"({"action":"get_finger_print","timeout":10.5})", "request.json.invalid.timeout", "-2106",
                         handler + "validateGetFingerprint", 1160, "3", "Valor do timeout é inválido."},
             ReaderError{R"({"action":"get_finger_print","timeout":true})", "request.json.invalid.timeout", "-2106",
                         handler + "validateGetFingerprint", 1160, "5", "Valor do timeout é inválido."},
             ReaderError{R"({"action":"get_finger_print","timeout":1e3})", "request.json.invalid.timeout", "-2106",
                         handler + "validateGetFingerprint", 1160, "3", "Valor do timeout é inválido."},
             ReaderError{R"({"action":"get_finger_print","detectFingerBefore":{}})", "request.json.invalid.timeout",
                         "-2106", handler + "validateGetFingerprint", 1177, "0", "Valor do timeout é inválido."},
             ReaderError{R"({"action":"get_finger_print","detectFingerAfter":{"timeout":[1]}})",
                         "request.json.invalid.timeout", "-2106", handler + "validateGetFingerprint", 1194, "6",
                         "Valor do timeout é inválido."},
             ReaderError{R"({"action":"is_finger_on","timeout":{}})", "request.json.invalid.timeout", "-2106",
                         handler + "validateIsFingerOn", 1214, "7", "Valor do timeout é inválido."},
             ReaderError{R"({"action":"is_finger_off","timeout":0.5})", "request.json.invalid.timeout", "-2106",
                         handler + "validateIsFingerOff", 1249, "3", "Valor do timeout é inválido."},
             ReaderError{R"({"action":"install_complement_fingerprint","complementName":"any"})",
                         "fingerprint.complement.empty.baseurl", "-120", handler + "validateInstallComplementFingerprint",
                         449, "", "O valor da entrada 'complementBaseUrl' não foi configurado."},
             ReaderError{R"({"action":"install_complement_fingerprint","complementName":"futronic-fs88h-dep-v1",)"
                         R"("complementBaseUrl":"http://x"})",
                         "fingerprint.complement.unkown.name", "-119", handler + "validateInstallComplementFingerprint",
                         494, "", "O valor da entrada 'complementName' é desconhecido."},
             ReaderError{R"({"action":"get_finger_print","imageFormat":""})", "unknown.dataFormat", "-2002",
                         handler + "readImageformat", 1364, "", "O formato de dados especificado é desconhecido."},
             ReaderError{R"({"action":"get_finger_print","timeout":"abc"})", "std::exception", "0", "", 0, "",
                         "invalid stoi argument"},
             ReaderError{R"({"action":"is_finger_on","timeout":"99999999999"})", "std::exception", "0", "", 0, "",
                         "stoi argument out of range"},
             ReaderError{R"({"action":"is_finger_off","timeout":-1})", "std::exception", "0", "", 0, "",
                         "LargestInt out of UInt range"},
         }) {
        const Json::Value answer = answerTo(c.request);
        EXPECT_EQ(answer["action"], "marvoset_error") << c.request;
        EXPECT_EQ(answer["key"], c.key) << c.request;
        EXPECT_EQ(answer["code"], c.code) << c.request;
        EXPECT_EQ(answer["description"], c.description) << c.request;
        // Only answers raised as the extension's own errors carry "where" with file, function and
        // line.
        if (c.function.empty()) {
            EXPECT_FALSE(answer.isMember("where")) << c.request;
        } else {
            EXPECT_EQ(answer["where"]["file"], "RequestHandler.cpp") << c.request;
            EXPECT_EQ(answer["where"]["function"], c.function) << c.request;
            EXPECT_EQ(answer["where"]["line"], c.line) << c.request;
        }
        // extraInfo is present exactly when the case expects a non-empty extra text.
        EXPECT_EQ(answer.isMember("extraInfo"), !c.extra.empty()) << c.request;
        if (!c.extra.empty()) {
            EXPECT_EQ(answer["extraInfo"], c.extra) << c.request;
        }
    }
}

// records reads an install request and returns one line per complement record, each followed by
// its dependencies indented by two spaces. Each URL is the base, then the vendor/model/x32 path,
// then the name with ".dll".
TEST(FingerprintReaders, InstallRecordsByNameWithTheBaseFollowedByThePath)
{
    const auto records = [](const std::string& name, const std::string& base) {
        RequestHandler handler;
        handler.readRequest(R"({"action":"install_complement_fingerprint","complementName":")" + name +
                            R"(","complementBaseUrl":")" + base + R"("})");
        EXPECT_EQ(handler.complementBaseUrl, base);
        std::vector<std::string> lines;
        for (const Ext::ComplementInfo& record : handler.complements) {
            lines.push_back(record.complementName + " " + record.url + " " + record.fileName);
            for (const Ext::ComplementInfo& dependency : record.dependencies)
                lines.push_back("  " + dependency.complementName + " " + dependency.url + " " + dependency.fileName);
        }
        return lines;
    };
    // For futronic, the stored file name is ftrscanapi.dll while its URL names
    // futronic-fs88h-v1.dll; its dependency uses its own name for both.
    const std::vector<std::string> all{
        "futronic-fs88h-v1 http://h/c/futronic/fs88h/x32/futronic-fs88h-v1.dll ftrscanapi.dll",
        "  futronic-fs88h-dep-v1 http://h/c/futronic/fs88h/x32/futronic-fs88h-dep-v1.dll futronic-fs88h-dep-v1.dll",
        "suprema-biomini-v1 http://h/c/suprema/biomini/x32/suprema-biomini-v1.dll suprema-biomini-v1.dll",
        "hamster-dx-v1 http://h/c/hamster/dx/x32/hamster-dx-v1.dll hamster-dx-v1.dll"};
    // An empty name, "Any" and "compatible" each select every record, in the order of all.
    for (const std::string name : {"", "Any", "compatible"}) EXPECT_EQ(records(name, "http://h/c"), all) << name;
    // A name matches regardless of case and selects only its own record. With an empty base, the
    // URL starts at the path's leading "/".
    EXPECT_EQ(records("SUPREMA-biomini-v1", "http://h/c"), std::vector<std::string>{all[2]});
    EXPECT_EQ(records("hamster-dx-v1", ""),
              std::vector<std::string>{"hamster-dx-v1 /hamster/dx/x32/hamster-dx-v1.dll hamster-dx-v1.dll"});
}

// ---------------------------------------------------------------------------------------------
// The manager with no complement installed

class NothingInstalled : public InCurrentDirectory {};

// With no complement files in the fresh current directory, the installed list is empty and echoes
// tabid 4. The supported list still names three complements with aliases, in an order different
// from the install records, and gives tabid 0 when the request has none. Keys come out sorted, as
// JsonCpp's object map stores them.
TEST_F(NothingInstalled, ListsAreEmptyAndAutomaticChoiceFindsNothing)
{
    EXPECT_TRUE(Ext::FingerprintManager::listComplements().empty());
    EXPECT_EQ(RequestHandler::toCompactJson(answerTo(R"({"action":"get_fingerprint_installed_list","tabid":4})")),
              R"({"action":"get_fingerprint_installed_list","complements":[],"tabid":4})");
    EXPECT_EQ(RequestHandler::toCompactJson(answerTo(R"({"action":"get_complement_fingerprint_supportedlist"})")),
              R"({"action":"get_complement_fingerprint_supportedlist","complements":[)"
              R"({"alias":"Suprema-Biomi","complementName":"suprema-biomini-v1"},)"
              R"({"alias":"Futronic-FS88H","complementName":"futronic-fs88h-v1"},)"
              R"({"alias":"Hamster-DX","complementName":"hamster-dx-v1"}],"tabid":0})");

    const std::string manager = "Qeth::Extension::FingerprintManager::";
    struct Case {
        std::string request, function;
        int line;
    };
    // No name, "ANY" and "compatible" all mean automatic choice. With nothing installed, it raises
    // not.installed from the manager function serving each action, without extraInfo.
    for (const Case& c : {Case{R"({"action":"get_finger_print"})", "getFingerprint", 74},
                          Case{R"({"action":"get_finger_print","complementName":"ANY"})", "getFingerprint", 74},
                          Case{R"({"action":"is_finger_on","complementName":"compatible"})", "isFingerOn", 146},
                          Case{R"({"action":"is_finger_off"})", "isFingerOff", 172}}) {
        const Json::Value answer = answerTo(c.request);
        EXPECT_EQ(answer["key"], "fingerprint.complement.not.installed") << c.request;
        EXPECT_EQ(answer["code"], "-117") << c.request;
        EXPECT_EQ(answer["where"]["file"], "FingerprintManager.cpp") << c.request;
        EXPECT_EQ(answer["where"]["function"], manager + c.function) << c.request;
        EXPECT_EQ(answer["where"]["line"], c.line) << c.request;
        EXPECT_FALSE(answer.isMember("extraInfo")) << c.request;
    }
}

TEST_F(NothingInstalled, ANamedComplementIsUsedAsNamed)
{
    // An unknown name is refused by the manager with the name lowered as extra text, so "Acme-9"
    // becomes "acme-9".
    const Json::Value unknown = answerTo(R"({"action":"is_finger_on","complementName":"Acme-9"})");
    EXPECT_EQ(unknown["key"], "fingerprint.complement.unkown.name");
    EXPECT_EQ(unknown["code"], "-119");
    EXPECT_EQ(unknown["extraInfo"], "acme-9");
    EXPECT_EQ(unknown["where"]["function"], "Qeth::Extension::FingerprintManager::getComplementFingerprintInstance");
    EXPECT_EQ(unknown["where"]["line"], 32);

    // By name the driver itself is asked for, so its library's absence is what answers.
    const Json::Value named = answerTo(R"({"action":"get_finger_print","complementName":"suprema-biomini-v1"})");
    // This raise comes from CustomLoadLibrary and carries the library's file name, unlike the
    // automatic choice's raise, which has no extraInfo.
    EXPECT_EQ(named["key"], "fingerprint.complement.not.installed");
    EXPECT_EQ(named["extraInfo"], "suprema-biomini-v1.dll");
    EXPECT_EQ(named["where"]["function"], "Qeth::Extension::CustomLoadLibrary::CustomLoadLibrary");
    EXPECT_EQ(named["where"]["line"], 41);
}
