/*
 * Provides the helpers that the driver tests share. A gtest environment, registered during static
 * initialisation, makes a private directory and points QETH_SIMULATED_SCANNERS at it before any
 * test runs. SimulatedScanners reads and writes that directory's control file and calls log for
 * each vendor. InstalledComplements fills a temporary directory with library copies and then makes
 * it the current directory. CapturedStdout swaps descriptor 1 for a file, and exitInChild forks so
 * that exit handlers run apart from the test process. expectFingerDetection and expectBmpOfFrame
 * hold checks used by several drivers.
 */
#include "tests/extension/fingerprint/drivers/DriverTestSupport.h"

#include "tests/extension/fingerprint/drivers/SimulatedImages.h"
#include "tests/support/FileText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace Qeth::Test {

namespace {

// Assembles `bytes` bytes with at[0] least significant by looping from the top byte down; for
// example 36 04 00 00 gives 0x436, which is 1078.
std::uint32_t littleEndian(const unsigned char* at, int bytes)
{
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
    return value;
}

// The directory goes in TearDown, not with the object: a child process that a test forks runs
// the exit handlers (which delete the environments) and must leave it alone.
class SimulatedScannersEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp replaces the trailing six X characters in place, so the buffer must be writable
        // and must end with them.
        std::string pattern = (std::filesystem::temp_directory_path() / "qeth-scanners-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The path is kept for TearDown and directory(); the setenv that follows overwrites any
        // inherited value, so the simulated libraries use this directory.
        directory = pattern;
        ::setenv("QETH_SIMULATED_SCANNERS", directory.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(directory, ignored);
    }

    std::string directory;
};

// Created and registered before main runs the tests, so SetUp has made the directory before any
// test calls directory(); gtest then owns the object.
SimulatedScannersEnvironment* const environment = [] {
    auto* created = new SimulatedScannersEnvironment;
    ::testing::AddGlobalTestEnvironment(created);
    return created;
}();

}  // namespace

// Before the environment's SetUp has run, this is the empty string the member starts with.
std::string SimulatedScanners::directory() { return environment->directory; }

void SimulatedScanners::set(const std::string& vendor, const std::string& control)
{
    // Each vendor has its control file at <directory>/<vendor>.conf and its log at
    // <directory>/<vendor>.calls.
    const std::string path = directory() + "/" + vendor + ".conf";
    {
        // Writing to a side file and renaming it over the control file means the file at `path`
        // holds either the old control or the whole new one. The inner scope closes and flushes
        // the stream before the rename.
        std::ofstream out(path + ".new");
        // The trailing newline ends the last control line.
        out << control << '\n';
    }
    std::filesystem::rename(path + ".new", path);
    // Removing the log restarts it; remove returns false instead of throwing when no log exists
    // yet.
    std::filesystem::remove(directory() + "/" + vendor + ".calls");
}

std::vector<std::string> SimulatedScanners::calls(const std::string& vendor)
{
    std::vector<std::string> lines;
    // Each line of the log is one call that the library recorded, in order.
    std::istringstream in(readText(directory() + "/" + vendor + ".calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> SimulatedScanners::calls(const std::string& vendor, const std::string& prefix)
{
    std::vector<std::string> lines;
    for (const std::string& line : calls(vendor))
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

InstalledComplements::InstalledComplements(const std::vector<std::string>& files, const std::string& sourceDirectory)
{
    // The files are copied before the directory is entered, so a relative source directory
    // resolves against the current directory as it was on entry.
    for (const std::string& file : files) add(file, sourceDirectory);
    inDirectory.emplace(directory.path());
}

void InstalledComplements::add(const std::string& file, const std::string& sourceDirectory)
{
    // The name after the first colon is the target name. With no colon, find gives npos, and npos
    // + 1 wraps to 0, so the whole name is used: "text:a.dll" and "a.dll" both land as a.dll.
    const std::string target = directory.path() + "/" + file.substr(file.find(':') + 1);
    if (file.rfind("empty:", 0) == 0) {
        // The temporary stream creates or truncates the file and closes it at once, leaving it
        // empty.
        std::ofstream{target};
    } else if (file.rfind("text:", 0) == 0) {
        std::ofstream{target} << "not a shared object\n";
    } else {
        // copy_file with default options throws if the target already exists, so adding the same
        // name twice fails.
        std::filesystem::copy_file(sourceDirectory + "/" + file, target);
    }
}

void exitInChild(const std::function<void()>& first)
{
    // The child shares the parent's environment and files, so it writes to the same calls logs
    // that the parent reads once the child is gone.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // std::exit runs the atexit handlers and static destructors in the child, which is where
        // the drivers make their release calls.
        if (first) first();
        std::exit(0);
    }
    int status = 0;
    // Waits for this child only; a nonzero exit or a death by signal fails the check and prints
    // the raw status.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

CapturedStdout::CapturedStdout()
{
    // Flushing first sends text buffered earlier to the real output rather than to the capture
    // file.
    std::fflush(stdout);
    // A duplicate of descriptor 1 keeps the real output reachable for finish().
    saved = ::dup(1);
    // O_TRUNC starts from an empty file. After dup2 the file is reachable through descriptor 1, so
    // its own descriptor is closed.
    const int file = ::open((directory.path() + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 1);
    ::close(file);
}

// Restores descriptor 1 if finish() was not called; the text it reads is dropped.
CapturedStdout::~CapturedStdout() { finish(); }

std::string CapturedStdout::finish()
{
    // saved set to -1 marks descriptor 1 as restored, so a second finish() or the destructor only
    // rereads the file.
    if (saved != -1) {
        // Flushing before dup2 puts text still buffered by stdio into the file rather than onto
        // the restored output.
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        saved = -1;
    }
    return readText(directory.path() + "/stdout");
}

void expectFingerDetection(Extension::ComplementFingerprintInterface& driver, const std::string& vendor,
                           const std::string& testCall, const std::vector<FingerDetectionCase>& cases,
                           bool countRounds)
{
    for (const FingerDetectionCase& c : cases) {
        SCOPED_TRACE(c.control + (c.on ? " on" : " off"));
        // Each case starts from an attached scanner plus its own control lines; the set also
        // empties the log, so the count below covers this case only.
        SimulatedScanners::set(vendor, "attached=1\n" + c.control);
        // Starts as the opposite of the expected answer, so a result that is never assigned fails
        // the check.
        bool result = !c.expected;
        const long long elapsed = millisecondsOf([&] {
            // isFingerOn gets only the finger-on time-out, and isFingerOff gets only the
            // finger-off one.
            result = c.on ? driver.isFingerOn(withTimeouts(6, c.timeout)) : driver.isFingerOff(withTimeouts(6, 0, c.timeout));
        });
        EXPECT_EQ(result, c.expected);
        const std::size_t tests = SimulatedScanners::calls(vendor, testCall).size();
        if (c.tests != 0) {
            EXPECT_EQ(tests, c.tests);
        } else {
            // For a time-out of 1 the call must take from 1000 ms up to, but not including, 2000
            // ms.
            EXPECT_GE(elapsed, c.timeout * 1000);
            EXPECT_LT(elapsed, c.timeout * 1000 + 1000);
            if (countRounds) {
                // Allowing 9 to 12 tests is one round fewer or two more than ten, bounds that fit
                // a one-second wait.
                EXPECT_GE(tests, 9u);
                EXPECT_LE(tests, 12u);
            }
        }
    }
}

void expectBmpOfFrame(const unsigned char* b, std::size_t size, int width, int height)
{
    // width * height is computed as an int before widening; 320 x 480 gives 153600 bytes, one per
    // pixel, with no row padding.
    const std::size_t pixels = static_cast<std::size_t>(width * height);
    // 1078 is the 14-byte file header plus the 40-byte info header plus 256 palette entries of 4
    // bytes each; a 3 x 2 frame makes a 1084-byte file.
    ASSERT_EQ(size, pixels + 1078);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    // Offset 2 holds the file size, offset 6 the reserved field and offset 10 the start of the
    // pixel data.
    EXPECT_EQ(littleEndian(b + 2, 4), pixels + 1078);
    EXPECT_EQ(littleEndian(b + 6, 4), 0u);
    EXPECT_EQ(littleEndian(b + 10, 4), 1078u);
    // The info header gives its size of 40, then signed width and height; a negative height stores
    // rows top to bottom.
    EXPECT_EQ(littleEndian(b + 14, 4), 40u);
    EXPECT_EQ(static_cast<std::int32_t>(littleEndian(b + 18, 4)), width);
    EXPECT_EQ(static_cast<std::int32_t>(littleEndian(b + 22, 4)), -height);
    // One plane, 8 bits per pixel, no compression, and the image size left at 0.
    EXPECT_EQ(littleEndian(b + 26, 2), 1u);
    EXPECT_EQ(littleEndian(b + 28, 2), 8u);
    EXPECT_EQ(littleEndian(b + 30, 4), 0u);
    EXPECT_EQ(littleEndian(b + 34, 4), 0u);
    // Both resolution fields hold the same fixed value; colours used and colours important are 0,
    // which means the full palette.
    EXPECT_EQ(littleEndian(b + 38, 4), 19686u);
    EXPECT_EQ(littleEndian(b + 42, 4), 19686u);
    EXPECT_EQ(littleEndian(b + 46, 4), 0u);
    EXPECT_EQ(littleEndian(b + 50, 4), 0u);
    // Entry i holds i in its blue, green and red bytes with a zero fourth byte, so each palette
    // index equals its grey level. ASSERT stops at the first bad entry instead of reporting all
    // 256.
    for (std::uint32_t i = 0; i < 256; ++i)
        ASSERT_EQ(littleEndian(b + 54 + 4 * i, 4), i | i << 8 | i << 16) << "palette entry " << i;
    // The pixels must match the simulated scanner's frame of the same size byte for byte.
    const std::vector<unsigned char> frame = Simulated::frame(width, height);
    EXPECT_EQ(std::vector<unsigned char>(b + 1078, b + size), frame);
}

}  // namespace Qeth::Test
