// What the driver tests share: the simulated scanners' control files and calls logs, and a private
// current directory holding the vendor libraries of a test, where the library search finds them.
#pragma once

#include "tests/support/ScopedCurrentDirectory.h"
#include "tests/support/TempDirectory.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Qeth::Test {

// The simulated scanners of this process (QETH_SIMULATED_SCANNERS points at a private directory).
class SimulatedScanners {
public:
    // Replaces the scanner's control file (which restarts its count of finger tests) and empties
    // its calls log.
    static void set(const std::string& vendor, const std::string& control);
    // The calls the vendor's library received since the last set.
    static std::vector<std::string> calls(const std::string& vendor);
    // The calls whose text starts with `prefix`.
    static std::vector<std::string> calls(const std::string& vendor, const std::string& prefix);
    static std::string directory();
};

// The libraries of a complement as installed: copies in a fresh directory made the current one
// for the object's life. Files are taken from the built simulated libraries unless a source
// directory is given; "empty:<name>" makes an empty file, "text:<name>" one that is no library.
class InstalledComplements {
public:
    explicit InstalledComplements(const std::vector<std::string>& files,
                                  const std::string& sourceDirectory = QETH_SIMULATED_COMPLEMENTS);
    InstalledComplements(const InstalledComplements&) = delete;
    InstalledComplements& operator=(const InstalledComplements&) = delete;

    void add(const std::string& file, const std::string& sourceDirectory = QETH_SIMULATED_COMPLEMENTS);

private:
    TempDirectory directory;
    // Declared after `directory`: the previous directory is current again before this one goes.
    std::optional<ScopedCurrentDirectory> inDirectory;
};

// Standard output of the process while the object lives goes to a file; text() reads it back.
class CapturedStdout {
public:
    CapturedStdout();
    ~CapturedStdout();
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;
    // Gives descriptor 1 back and answers everything written to it meanwhile.
    std::string finish();

private:
    TempDirectory directory;
    int saved = -1;
};

}  // namespace Qeth::Test

#include "extension/fingerprint/ComplementFingerprintInterface.h"
#include "tests/support/ExpectHostRaise.h"

namespace Qeth::Test {

// A host raise checked in full (key, code, extra text, file, function, log line) and its line.
inline void expectRaise(const std::function<void()>& call, const std::string& file, const ExpectedRaise& expected,
                        int line)
{
    int seen = -1;
    expectHostRaise(
        [&] {
            try {
                call();
            } catch (const Extension::ExtensionException& e) {
                seen = e.getWhere().getLine();
                throw;
            }
        },
        file, expected);
    EXPECT_EQ(seen, line);
}

// Runs the process's exit handlers (the drivers' destructors among them) in a child process, and
// checks that it exited normally; `first` runs in the child before it exits.
void exitInChild(const std::function<void()>& first = {});

// The options of a request with these time-outs, in seconds.
inline Extension::FingerprintOptions withTimeouts(int capture, int fingerOn = 0, int fingerOff = 0)
{
    Extension::FingerprintOptions options;
    options.captureTimeout = capture;
    options.fingerOnTimeout = fingerOn;
    options.fingerOffTimeout = fingerOff;
    return options;
}

// One finger-detection question: the scanner's control text, isFingerOn (else isFingerOff) with
// this time-out, the answer expected, and the finger tests the library sees (0: the wait runs its
// whole time-out, at about ten tests a second).
struct FingerDetectionCase {
    std::string control;
    bool on;
    int timeout;
    bool expected;
    std::size_t tests;
};

// Asks each case of the driver with the vendor's scanner set to it, and checks the answer and the
// finger tests (`testCall`, the prefix of their lines in the call log) or, for a time-out, that the
// whole time-out and at most one round more went by; with `countRounds` also that about ten tests a
// second were made.
void expectFingerDetection(Extension::ComplementFingerprintInterface& driver, const std::string& vendor,
                           const std::string& testCall, const std::vector<FingerDetectionCase>& cases,
                           bool countRounds = false);

// Checks a BMP file that the Futronic driver built from the simulated scanner's frame of width x
// height: its headers, the 256-entry grey palette, then the frame's pixels as the scanner gave them
// (rows top to bottom, unpadded).
void expectBmpOfFrame(const unsigned char* bmp, std::size_t size, int width, int height);

// Milliseconds that a call took.
inline long long millisecondsOf(const std::function<void()>& call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace Qeth::Test
