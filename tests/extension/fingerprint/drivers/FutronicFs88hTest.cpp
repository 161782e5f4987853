// The Futronic FS88H driver through the simulated ftrScan library and its WSQ companion.
#include "extension/fingerprint/ComplementSingletonFutronicFs88hv1.h"
#include "tests/extension/fingerprint/drivers/DriverTestSupport.h"
#include "tests/extension/fingerprint/drivers/SimulatedImages.h"

#include <gtest/gtest.h>

using namespace Qeth::Test;
namespace Errors = Qeth::Extension::Errors;
using Qeth::Extension::FingerprintOptions;
using Futronic = Qeth::Extension::FutronicFs88h_v3_3_1014::ComplementSingletonFutronicFs88hv1;

namespace {

// expectRaise matches these file and function names against where the driver's exception was
// raised.
const std::string file = "ComplementSingletonFutronicFs88hv1.cpp";
const std::string className = "Qeth::Extension::FutronicFs88h_v3_3_1014::ComplementSingletonFutronicFs88hv1";
const std::string captureFunction = className + "::captureFingerprint";
const std::string getFingerprintFunction = className + "::getFingerprint";
// Set by the first driver() call in the process; tests that need an untouched singleton skip once
// it is true.
bool instanceMade = false;

class FutronicFs88h : public ::testing::Test {
protected:
    Futronic& driver()
    {
        // getInstance hands back the one driver of the process, so a device it holds carries over
        // from one test to the next.
        Futronic& instance = Futronic::getInstance();
        instanceMade = true;
        return instance;
    }
    void scanner(const std::string& control) { SimulatedScanners::set("futronic", control); }
    std::vector<std::string> calls(const std::string& prefix = "") { return SimulatedScanners::calls("futronic", prefix); }

    // Built for each test before its body runs, so both libraries sit in a fresh current directory
    // whenever the driver loads them.
    InstalledComplements installed{{"ftrscanapi.dll", "futronic-fs88h-dep-v1.dll"}};
};

}  // namespace

// Runs first: no device is held until a capture or isConnected opens one.
TEST_F(FutronicFs88h, WithoutDeviceTheFingerTestGetsNoneAndCaptureFails)
{
    // Only a test that reaches the singleton first can see it without a device; run later, the
    // driver may already hold one.
    if (instanceMade) GTEST_SKIP() << "needs a driver that has opened no device yet (run it on its own)";
    scanner("attached=1\nfingerOnFrom=0");
    // A finger-on time-out of 0 asks without waiting; with no device open, the answer is no finger
    // even though the control reports one.
    EXPECT_FALSE(driver().isFingerOn(withTimeouts(6, 0)));
    // With no wait the stop flag is set at once, but a loaded machine may let the task ask once more
    // before it sees the flag: every question goes to the null device.
    const std::vector<std::string> asked = calls();
    ASSERT_FALSE(asked.empty());
    for (const std::string& call : asked) EXPECT_EQ(call, "ftrScanIsFingerPresent device=null parameters=null");
    // With no device, isFingerOff reports the finger as gone.
    EXPECT_TRUE(driver().isFingerOff(withTimeouts(6, 0, 0)));

    scanner("attached=0");
    // Capture tries to open a device first; attached=0 makes the open fail, and the driver raises
    // not found.
    expectRaise([&] { driver().captureFingerprint({}); }, file, {Errors::FINGERPRINT_SCANNER_NOT_FOUND, "", captureFunction},
                72);
    // The failed open is the only library call: there is no close of a null device and no frame
    // request.
    EXPECT_EQ(calls(), std::vector<std::string>{"ftrScanOpenDevice"});
}

TEST_F(FutronicFs88h, NamesAreFixed)
{
    scanner("attached=1");
    EXPECT_EQ(driver().getComplementName(), "futronic-fs88h-v1");
    EXPECT_EQ(driver().getAlias(), "Futronic-FS88H");
    EXPECT_EQ(driver().getScannerName(), "UNDEFINED");
    EXPECT_EQ(driver().getSerialNumber(), "");
    EXPECT_TRUE(calls().empty());
}

TEST_F(FutronicFs88h, EachConnectionCheckOpensANewDeviceAndClosesTheOldOneAfter)
{
    scanner("attached=1");
    ASSERT_TRUE(driver().isConnected());
    // This set empties the log, so `seen` covers only the second and third checks; the first check
    // just makes sure a device is held.
    scanner("attached=1");
    ASSERT_TRUE(driver().isConnected());
    ASSERT_TRUE(driver().isConnected());
    const std::vector<std::string> seen = calls();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "ftrScanOpenDevice");
    EXPECT_EQ(seen[1].rfind("ftrScanCloseDevice device=", 0), 0u);
    EXPECT_EQ(seen[2], "ftrScanOpenDevice");
    // "ftrScanCloseDevice device=" is 26 characters, so atoi reads the number of the device closed
    // by the second check. The third check closes the device the second one opened, which is
    // expected to be one number higher.
    EXPECT_EQ(seen[3], "ftrScanCloseDevice device=" + std::to_string(std::atoi(seen[1].c_str() + 26) + 1));

    // No scanner: the held device is closed, and the library is never asked to close a null one.
    scanner("attached=0");
    EXPECT_FALSE(driver().isConnected());
    EXPECT_FALSE(driver().isConnected());
    // Only the first failing check closes anything, namely the device it held; the second check
    // holds none.
    EXPECT_EQ(calls("ftrScanCloseDevice").size(), 1u);
    EXPECT_EQ(calls("ftrScanCloseDevice device=null").size(), 0u);
}

TEST_F(FutronicFs88h, CaptureWaitsForTheFingerThenTakesTheFrame)
{
    scanner("attached=1");
    // Opens a device so the capture starts from a held one; the next set clears this call from the
    // log.
    driver().isConnected();
    scanner("attached=1\nfingerOnFrom=2");
    driver().captureFingerprint(withTimeouts(2));
    const std::vector<std::string> seen = calls();
    // Six calls: the image size, one call carrying the mask, three finger tests, then the frame.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].rfind("ftrScanGetImageSize device=", 0), 0u);
    EXPECT_EQ(seen[1].substr(seen[1].find(" mask")), " mask=64 flags=64");
    // With fingerOnFrom=2 the third finger test finds the finger, so the wait asks three times.
    EXPECT_EQ(calls("ftrScanIsFingerPresent").size(), 3u);
    EXPECT_EQ(seen[5].substr(seen[5].find(" parameters")), " parameters=null");
    EXPECT_EQ(seen[5].rfind("ftrScanGetFrame", 0), 0u);
}

TEST_F(FutronicFs88h, CaptureFailures)
{
    scanner("attached=1");
    driver().isConnected();
    // A finger that never comes: the whole time-out and at most one round more.
    scanner("attached=1\nfingerOnFrom=-1");
    // Timing covers the whole raise check; a one-second capture time-out must take at least 1000
    // ms and less than 2000.
    const long long elapsed = millisecondsOf([&] {
        expectRaise([&] { driver().captureFingerprint(withTimeouts(1)); }, file,
                    {Errors::FINGERPRINT_SCANNER_TIMEOUT, "", captureFunction}, 100);
    });
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 2000);
    // A wait that times out never asks for the frame.
    EXPECT_TRUE(calls("ftrScanGetFrame").empty());
    // A time-out of 0 stops the wait at once.
    scanner("attached=1\nfingerOnFrom=5");
    expectRaise([&] { driver().captureFingerprint(withTimeouts(0)); }, file,
                {Errors::FINGERPRINT_SCANNER_TIMEOUT, "", captureFunction}, 100);
    // fingerOnFrom=5 would need more tests, but a time-out of 0 allows only one.
    EXPECT_EQ(calls("ftrScanIsFingerPresent").size(), 1u);
    // The frame cannot be taken.
    scanner("attached=1\nfingerOnFrom=0\nstatus.ftrScanGetFrame=0");
    // A failed frame request is also reported as a time-out, but from a different place in the
    // driver than a failed wait.
    expectRaise([&] { driver().captureFingerprint(withTimeouts(1)); }, file,
                {Errors::FINGERPRINT_SCANNER_TIMEOUT, "", captureFunction}, 115);
}

TEST_F(FutronicFs88h, TheBmpIsBuiltFromTheRawFrameByteForByte)
{
    // One full-size frame and one tiny 3 x 2 frame, whose odd width shows that rows are not
    // padded.
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{320, 480}, {3, 2}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        scanner("attached=1");
        // Each round holds a device, then sets the frame size the scanner reports before
        // capturing.
        driver().isConnected();
        scanner("attached=1\nfingerOnFrom=0\nwidth=" + std::to_string(width) + "\nheight=" + std::to_string(height));
        driver().captureFingerprint(withTimeouts(1));
        const Qeth::Base::ByteBuffer bmp = driver().getFingerprint(1, {});
        expectBmpOfFrame(bmp.data(), bmp.size(), width, height);
    }
    // Format 2 gives an empty buffer rather than an error.
    EXPECT_TRUE(driver().getFingerprint(2, {}).empty());
}

TEST_F(FutronicFs88h, TheWsqComesFromTheCompanionLibrary)
{
    scanner("attached=1");
    driver().isConnected();
    scanner("attached=1\nfingerOnFrom=0");
    driver().captureFingerprint(withTimeouts(1));
    FingerprintOptions options;
    options.wsqBitrate = 1.5f;
    const Qeth::Base::ByteBuffer wsq = driver().getFingerprint(0, options);
    // Format 0 must return exactly what the simulated companion library yields for 320 x 480 at
    // the requested bitrate.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wsq.data()), wsq.size()), Simulated::wsq(320, 480, 1.5f));
    const std::vector<std::string> conversion = calls("ftrWSQ_FromRAWImage");
    ASSERT_EQ(conversion.size(), 1u);
    // rawSize is 320 x 480 = 153600, one byte per pixel, and the bitrate passes through as given.
    EXPECT_EQ(conversion[0].substr(conversion[0].find(" width")),
              " width=320 height=480 unused=-1 rawSize=153600 reserved=0 outputSize=0 bitrate=1.500000 frame=scanner");

    // A failing conversion status is raised as an invalid image.
    scanner("attached=1\nstatus.ftrWSQ_FromRAWImage=0");
    expectRaise([&] { driver().getFingerprint(0, options); }, file,
                {Errors::FINGERPRINT_SCANNER_INVALID_IMAGE, "", getFingerprintFunction}, 149);
    // An output size beyond the buffer of width x height bytes is no image.
    scanner("attached=1\nreportedSize=153601");
    expectRaise([&] { driver().getFingerprint(0, options); }, file,
                {Errors::FINGERPRINT_SCANNER_INVALID_IMAGE, "", getFingerprintFunction}, 149);
    // A reported size of exactly 153600 still fits the buffer and is returned whole, so the limit
    // is inclusive.
    scanner("attached=1\nreportedSize=153600");
    EXPECT_EQ(driver().getFingerprint(0, options).size(), 153600u);
}

TEST_F(FutronicFs88h, FingerDetection)
{
    scanner("attached=1");
    driver().isConnected();
    // Each case lists the control, whether isFingerOn is asked, the time-out, the expected answer
    // and the finger tests. A failing finger test reads as no finger, which lets isFingerOff
    // succeed on its first test.
    expectFingerDetection(driver(), "futronic", "ftrScanIsFingerPresent",
                          {
                              {"fingerOnFrom=2", true, 1, true, 3},
                              {"fingerOnFrom=-1", true, 1, false, 0},
                              {"fingerOnFrom=0\nfingerOffFrom=3", false, 1, true, 4},
                              {"fingerOnFrom=0", false, 1, false, 0},
                              // A failing test reads as no finger.
                              {"fingerOnFrom=0\nstatus.ftrScanIsFingerPresent=0", true, 0, false, 1},
                              {"fingerOnFrom=0\nstatus.ftrScanIsFingerPresent=0", false, 1, true, 1},
                          });
}

TEST_F(FutronicFs88h, AtExitTheHeldDeviceIsClosed)
{
    scanner("attached=1");
    driver().isConnected();
    scanner("attached=1");
    driver().isConnected();  // the device opened above is closed now; this one stays open
    const std::vector<std::string> before = calls("ftrScanCloseDevice");
    ASSERT_EQ(before.size(), 1u);
    // Skipping the 26 characters of "ftrScanCloseDevice device=" gives the closed device's number;
    // the device still held was opened after it, one number higher.
    const int held = std::atoi(before[0].c_str() + 26) + 1;
    scanner("attached=1");
    // The set just before this empties the log, so the only call left afterwards is the child
    // closing the held device at exit.
    exitInChild();
    EXPECT_EQ(calls(), std::vector<std::string>{"ftrScanCloseDevice device=" + std::to_string(held)});
}
