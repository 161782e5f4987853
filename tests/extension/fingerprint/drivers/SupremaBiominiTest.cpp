// The Suprema Biomini driver through the simulated UFS library.
#include "extension/fingerprint/ComplementSingletonSupremaBiominiv1.h"
#include "tests/extension/fingerprint/drivers/DriverTestSupport.h"
#include "tests/extension/fingerprint/drivers/SimulatedImages.h"

#include <gtest/gtest.h>

using namespace Qeth::Test;
namespace Errors = Qeth::Extension::Errors;
using Qeth::Extension::FingerprintOptions;
using Suprema = Qeth::Extension::SupremeBiomini_3_6::ComplementSingletonSupremaBiominiv1;

namespace {

// The file name, class name and function names below are what each expected error must carry as
// its place of raising.
const std::string file = "ComplementSingletonSupremaBiominiv1.cpp";
const std::string className = "Qeth::Extension::SupremeBiomini_3_6::ComplementSingletonSupremaBiominiv1";
const std::string captureFunction = className + "::captureFingerprint";
const std::string getFingerprintFunction = className + "::getFingerprint";
// Set once any test has fetched the driver singleton. The first test needs a driver that has never
// taken the scanner handle, so it checks this flag.
bool instanceMade = false;

class SupremaBiomini : public ::testing::Test {
protected:
    // Every test reaches the driver through here, so instanceMade marks that the singleton now
    // exists.
    Suprema& driver()
    {
        Suprema& instance = Suprema::getInstance();
        instanceMade = true;
        return instance;
    }
    // Gives the simulated "suprema" library its control text. The expectations after each call
    // list only later calls, so the tests rely on each set starting a fresh calls log.
    void scanner(const std::string& control) { SimulatedScanners::set("suprema", control); }
    // Takes the scanner handle, as the listing of complements does before any other call.
    void handleTaken()
    {
        scanner("attached=1");
        driver().getScannerName();
    }
    // Returns the logged library calls that start with the prefix. With an empty prefix it returns
    // all of them.
    std::vector<std::string> calls(const std::string& prefix = "") { return SimulatedScanners::calls("suprema", prefix); }

    InstalledComplements installed{{"suprema-biomini-v1.dll"}};
};

}  // namespace

// Runs first: the scanner handle, once taken, stays for the life of the instance.
TEST_F(SupremaBiomini, WithoutScannerNothingIsConnectedAndTheHandleStaysUntaken)
{
    // The handle, once taken, is kept by the singleton, so this test is meaningful only before any
    // other test has fetched the driver in this process.
    if (instanceMade) GTEST_SKIP() << "needs a driver that has not met a scanner yet (run it on its own)";
    // With no scanner attached, no handle can be taken. The queries below give the fallback
    // values: not connected, "UNDEFINED" and an empty serial number.
    scanner("attached=0\nfingerOnFrom=0");
    EXPECT_FALSE(driver().isConnected());
    EXPECT_EQ(driver().getScannerName(), "UNDEFINED");
    EXPECT_EQ(driver().getSerialNumber(), "");
    expectRaise([&] { driver().captureFingerprint({}); }, file, {Errors::FINGERPRINT_SCANNER_NOT_FOUND, "", captureFunction},
                137);
    // The finger test runs with handle 0, and the library's refusal decides.
    expectRaise([&] { driver().isFingerOn(withTimeouts(6, 1)); }, file,
                {Errors::FINGERPRINT_SCANNER_NOT_FOUND, "qeth_UFS_IsFingerOn",
                 className + "::isFingerOn::<lambda>::operator ()"},
                218);
    // Exactly one finger test is made, with handle 0. The library refuses it, so isFingerOn raises
    // at once instead of polling until its time-out.
    EXPECT_EQ(calls("UFS_IsFingerOn"), std::vector<std::string>{"UFS_IsFingerOn handle=0"});

    // Once a scanner appears, the same instance takes the handle. The library hands out handle 7,
    // and the log shows the order: scanner count, handle of scanner 0, then its type.
    scanner("attached=1");
    EXPECT_TRUE(driver().isConnected());
    EXPECT_EQ(driver().getScannerName(), "Suprema SFR500");
    // These three calls come from isConnected and getScannerName together, since the control text
    // was set just before them.
    EXPECT_EQ(calls(), (std::vector<std::string>{"UFS_GetScannerNumber", "UFS_GetScannerHandle index=0",
                                                 "UFS_GetScannerType handle=7"}));
}

TEST_F(SupremaBiomini, ScannerModelAndSerialNumber)
{
    // The serial number takes the scanner handle itself (the first call of a fresh driver).
    scanner("attached=1\nscannerId=BIO-42");
    EXPECT_EQ(driver().getSerialNumber(), "BIO-42");
    // Each scanner type from 1001 through 1007 maps to one model name. 1008 and -1 both fall back
    // to "UNDEFINED", as any unlisted type is expected to.
    const std::vector<std::pair<int, std::string>> models = {
        {1001, "Suprema SFR200"}, {1002, "Suprema SFR300-S"}, {1003, "Suprema SFR300v2, SFR400"},
        {1004, "Suprema SFR500"}, {1005, "Suprema SFR600"},   {1006, "Suprema SFR410"},
        {1007, "Suprema SFR550"}, {1008, "UNDEFINED"},        {-1, "UNDEFINED"}};
    // The handle stays taken across these control changes, so only the type answer varies.
    for (const auto& [type, name] : models) {
        scanner("attached=1\nscannerType=" + std::to_string(type));
        EXPECT_EQ(driver().getScannerName(), name) << type;
    }
    scanner("attached=1\nscannerId=BIO-42");
    EXPECT_EQ(driver().getSerialNumber(), "BIO-42");
    // An identifier that fills the whole buffer has no terminating zero: it is read to the end only.
    const std::string full(64, 'S');
    scanner("attached=1\nscannerId=" + full + "TAIL");
    EXPECT_EQ(driver().getSerialNumber(), full);
    EXPECT_EQ(driver().getComplementName(), "suprema-biomini-v1");
    EXPECT_EQ(driver().getAlias(), "Suprema-Biomi");
}

// Each pair is the seconds asked for and the milliseconds expected in UFS_SetParameter. 0 and -5
// both become 1000. 6 becomes 6000. 2147484 would be 2147484000 ms, which does not fit in 32 bits,
// so it is held at 2147483647.
TEST_F(SupremaBiomini, CaptureSetsTheLibraryTimeOutThenTakesOneImage)
{
    handleTaken();
    // Seconds counted in 64 bits: a huge time-out is the longest wait, never a wrapped-round one.
    for (const auto& [seconds, milliseconds] :
         std::vector<std::pair<int, int>>{{0, 1000}, {6, 6000}, {2147484, 2147483647}, {-5, 1000}}) {
        scanner("attached=1\nfingerOnFrom=0");
        driver().captureFingerprint(withTimeouts(seconds));
        // The expected order is: time-out set, buffer cleared, then one capture. No finger test is
        // made before capturing.
        EXPECT_EQ(calls(), (std::vector<std::string>{
                               "UFS_SetParameter handle=7 parameter=201 value=" + std::to_string(milliseconds),
                               "UFS_ClearCaptureImageBuffer handle=7", "UFS_CaptureSingleImage handle=7"}));
    }
}

TEST_F(SupremaBiomini, CaptureFailures)
{
    handleTaken();
    struct Case {
        std::string control;
        const Qeth::Extension::ErrorDescriptor& error;
        std::string extra;
        int line;
    };
    // Each case injects one failing status. -212 and a finger that never comes both give the
    // time-out error, and -301 gives the invalid-image error. Any other failure gives the capture
    // error, with the failing call and its status as extra text.
    const std::vector<Case> cases = {
        {"status.UFS_CaptureSingleImage=-212", Errors::FINGERPRINT_SCANNER_TIMEOUT, "", 152},
        {"status.UFS_CaptureSingleImage=-301", Errors::FINGERPRINT_SCANNER_INVALID_IMAGE, "", 153},
        {"status.UFS_CaptureSingleImage=-1", Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, "qeth_UFS_CaptureSingleImage: -1", 154},
        {"status.UFS_SetParameter=-5", Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, "qeth_UFS_SetParameter: -5", 143},
        {"status.UFS_ClearCaptureImageBuffer=-6", Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR,
         "qeth_UFS_ClearCaptureImageBuffer: -6", 147},
        // No finger within the library's time-out of 1 s.
        {"fingerOnFrom=-1", Errors::FINGERPRINT_SCANNER_TIMEOUT, "", 152},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        scanner("attached=1\n" + c.control);
        expectRaise([&] { driver().captureFingerprint(withTimeouts(0)); }, file, {c.error, c.extra, captureFunction},
                    c.line);
    }
}

TEST_F(SupremaBiomini, ImagesAreTheLibrarysConversionsCutToTheirSize)
{
    handleTaken();
    // The scanner is 320 by 480, so both conversions below can be checked against the simulated
    // images of that size.
    scanner("attached=1\nfingerOnFrom=0\nwidth=320\nheight=480");
    driver().captureFingerprint(withTimeouts(6));
    FingerprintOptions options;
    options.wsqBitrate = 0.75f;
    const Qeth::Base::ByteBuffer wsq = driver().getFingerprint(0, options);
    // Format 0 is WSQ. The bytes must equal the simulated converter's output for 320x480 at
    // bitrate 0.75, and the logged call shows the bitrate passed through.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wsq.data()), wsq.size()), Simulated::wsq(320, 480, 0.75f));
    EXPECT_EQ(calls("UFS_GetCaptureImageBufferToWSQImageBuffer"),
              std::vector<std::string>{"UFS_GetCaptureImageBufferToWSQImageBuffer handle=7 bitrate=0.750000"});

    // Format 1 is BMP. It must equal the simulated BMP of the unconverted frame of sample 0, which
    // shows the driver passed the captured buffer through untouched.
    const Qeth::Base::ByteBuffer bmp = driver().getFingerprint(1, options);
    const std::vector<unsigned char> frame = Simulated::frame(320, 480);
    EXPECT_EQ(std::vector<unsigned char>(bmp.data(), bmp.data() + bmp.size()), Simulated::bmp(frame.data(), 320, 480));

    // Any other format: nothing, after the buffer information was asked.
    scanner("attached=1");
    // With format 2, only the buffer information is asked, and no converter is called.
    EXPECT_TRUE(driver().getFingerprint(2, options).empty());
    EXPECT_EQ(calls(), std::vector<std::string>{"UFS_GetCaptureImageBufferInfo handle=7"});

    // The buffers: width x height for WSQ, 1082 more for BMP; a size beyond them is no image.
    scanner("attached=1\nwidth=10\nheight=10\nreportedSize=100");
    EXPECT_EQ(driver().getFingerprint(0, options).size(), 100u);
    scanner("attached=1\nwidth=10\nheight=10\nreportedSize=1182");
    EXPECT_EQ(driver().getFingerprint(1, options).size(), 1182u);
    scanner("attached=1\nwidth=10\nheight=10\nreportedSize=101");
    // The converter itself succeeded here, so the error's extra text carries status 0.
    expectRaise([&] { driver().getFingerprint(0, options); }, file,
                {Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, "qeth_UFS_GetCaptureImageBufferToWSQImageBuffer: 0",
                 getFingerprintFunction},
                179);
    scanner("attached=1\nwidth=10\nheight=10\nreportedSize=1183");
    expectRaise([&] { driver().getFingerprint(1, options); }, file,
                {Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, "qeth_UFS_GetCaptureImageBufferToBMPImageBuffer: 0",
                 getFingerprintFunction},
                190);
}

TEST_F(SupremaBiomini, ImageFailures)
{
    handleTaken();
    struct Case {
        std::string control;
        int format;
        std::string extra;
        int line;
    };
    // The buffer information failure is raised for WSQ and for the unknown format 2 alike, because
    // that query comes before the format is looked at.
    const std::vector<Case> cases = {
        {"status.UFS_GetCaptureImageBufferInfo=-3", 0, "qeth_UFS_GetCaptureImageBufferInfo: -3", 166},
        {"status.UFS_GetCaptureImageBufferInfo=-3", 2, "qeth_UFS_GetCaptureImageBufferInfo: -3", 166},
        {"status.UFS_GetCaptureImageBufferToWSQImageBuffer=-4", 0, "qeth_UFS_GetCaptureImageBufferToWSQImageBuffer: -4", 179},
        {"status.UFS_GetCaptureImageBufferToBMPImageBuffer=-5", 1, "qeth_UFS_GetCaptureImageBufferToBMPImageBuffer: -5", 190},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        scanner("attached=1\n" + c.control);
        expectRaise([&] { driver().getFingerprint(c.format, {}); }, file,
                    {Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, c.extra, getFingerprintFunction}, c.line);
    }
}

TEST_F(SupremaBiomini, FingerDetectionPollsUntilTheFingerOrTheTimeOut)
{
    // expectFingerDetection takes the rows of controls and expectations listed here. Each row
    // starts from the handle already taken, which is why handleTaken runs first.
    handleTaken();
    expectFingerDetection(driver(), "suprema", "UFS_IsFingerOn handle=7",
                          {
                              {"fingerOnFrom=0", true, 1, true, 1},
                              {"fingerOnFrom=3", true, 2, true, 4},
                              {"fingerOnFrom=-1", true, 0, false, 1},  // no wait, but one round
                              {"fingerOnFrom=-1", true, 1, false, 0},
                              {"fingerOnFrom=0\nfingerOffFrom=2", false, 2, true, 3},
                              {"fingerOnFrom=0", false, 1, false, 0},
                          }, true);
    // A failing UFS_IsFingerOn raises the not-found error from both isFingerOn and isFingerOff.
    // The failing call named is qeth_UFS_IsFingerOn in both cases, so finger-off detection polls
    // the same library call.
    for (const bool on : {true, false}) {
        scanner("attached=1\nfingerOnFrom=0\nstatus.UFS_IsFingerOn=-9");
        expectRaise([&] { on ? driver().isFingerOn(withTimeouts(6, 1)) : driver().isFingerOff(withTimeouts(6, 0, 1)); },
                    file,
                    {Errors::FINGERPRINT_SCANNER_NOT_FOUND, "qeth_UFS_IsFingerOn",
                     className + (on ? "::isFingerOn" : "::isFingerOff") + "::<lambda>::operator ()"},
                    on ? 218 : 237);
    }
}

TEST_F(SupremaBiomini, AtExitTheLibraryIsShutDown)
{
    scanner("attached=1");
    // Makes sure the singleton exists and has used the library before the exit.
    driver().isConnected();
    // Clears the calls log, so only what happens at exit is checked.
    scanner("attached=1");
    exitInChild();
    // UFS_Uninit must be the only call made at exit.
    EXPECT_EQ(calls(), std::vector<std::string>{"UFS_Uninit"});
}
