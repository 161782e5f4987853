// The Hamster DX driver through the simulated NBioAPI library, which chatters on standard output.
#include "extension/fingerprint/ComplementSingletonHamsterDX.h"
#include "tests/extension/fingerprint/drivers/DriverTestSupport.h"
#include "tests/extension/fingerprint/drivers/SimulatedImages.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

using namespace Qeth::Test;
namespace Errors = Qeth::Extension::Errors;
using Qeth::Extension::FingerprintOptions;
using Hamster = Qeth::Extension::Hamster_DX::ComplementSingletonHamsterDX;

namespace {

const std::string file = "ComplementSingletonHamsterDX.cpp";
const std::string className = "Qeth::Extension::Hamster_DX::ComplementSingletonHamsterDX";
const std::string captureFunction = className + "::captureFingerprint";
const std::string getFingerprintFunction = className + "::getFingerprint";
// The session handle as the simulated library writes it into each call line.
const std::string handle = "handle=20034";
// Set once the singleton is first reached, for the tests that need it untouched.
bool instanceMade = false;

class HamsterDx : public ::testing::Test {
protected:
    Hamster& driver()
    {
        Hamster& instance = Hamster::getInstance();
        instanceMade = true;
        return instance;
    }
    void scanner(const std::string& control) { SimulatedScanners::set("hamster", control); }
    std::vector<std::string> calls(const std::string& prefix = "") { return SimulatedScanners::calls("hamster", prefix); }
    // The value of `name=` in a call.
    static std::string field(const std::string& call, const std::string& name)
    {
        // Searches for the name with a leading space and a trailing '=', so "window" does not
        // match inside "xwindow="; a missing field gives "".
        const auto at = call.find(" " + name + "=");
        if (at == std::string::npos) return "";
        // Skips the space and the '='. With no later space, the value runs to the end because
        // substr clamps the length. In "NBioAPI_Capture purpose=6 timeout=1000", field(call,
        // "timeout") gives "1000".
        const auto start = at + name.size() + 2;
        return call.substr(start, call.find(' ', start) - start);
    }

    // The single library file, copied for each test into a fresh current directory.
    InstalledComplements installed{{"hamster-dx-v1.dll"}};
};

}  // namespace

// Runs first: the device, once open, stays open.
TEST_F(HamsterDx, WithoutScannerTheDeviceDoesNotOpen)
{
    // Once the device has opened it stays open, so only a driver that never opened one can show
    // the failures below.
    if (instanceMade) GTEST_SKIP() << "needs a driver whose device never opened (run it on its own)";
    scanner("attached=0\nfingerOnFrom=0");
    EXPECT_FALSE(driver().isConnected());
    // Capture, isFingerOn and isFingerOff each try to open the device and raise not found when the
    // open fails.
    expectRaise([&] { driver().captureFingerprint({}); }, file, {Errors::FINGERPRINT_SCANNER_NOT_FOUND, "", captureFunction},
                187);
    expectRaise([&] { driver().isFingerOn(withTimeouts(6, 1)); }, file,
                {Errors::FINGERPRINT_SCANNER_NOT_FOUND, "", className + "::isFingerOn"}, 377);
    expectRaise([&] { driver().isFingerOff(withTimeouts(6, 0, 1)); }, file,
                {Errors::FINGERPRINT_SCANNER_NOT_FOUND, "", className + "::isFingerOff"}, 407);
    // One open attempt for each of the four calls above, and no finger check at all without a
    // device.
    EXPECT_EQ(calls("NBioAPI_OpenDevice").size(), 4u);
    EXPECT_TRUE(calls("NBioAPI_CheckFinger").empty());

    scanner("attached=1");
    EXPECT_TRUE(driver().isConnected());
    EXPECT_TRUE(driver().isConnected());
    // The first check opens the device; the second finds it open and calls nothing.
    EXPECT_EQ(calls(), std::vector<std::string>{"NBioAPI_OpenDevice " + handle + " device=255"});
}

TEST_F(HamsterDx, NamesAreFixed)
{
    EXPECT_EQ(driver().getComplementName(), "hamster-dx-v1");
    EXPECT_EQ(driver().getAlias(), "Hamster-DX");
    EXPECT_EQ(driver().getScannerName(), "");
    EXPECT_EQ(driver().getSerialNumber(), "");
}

TEST_F(HamsterDx, NothingTheLibraryPrintsReachesStandardOutput)
{
    // The library does print: called directly, its chatter lands on descriptor 1.
    {
        CapturedStdout output;
        // Loads the library directly, outside the driver, to show that it writes to descriptor 1
        // on its own.
        void* direct = ::dlopen(QETH_SIMULATED_COMPLEMENTS "/hamster-dx-v1.dll", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(direct, nullptr);
        using GetVersion = std::uint32_t (*)(std::uint32_t, void*);
        // The return value is ignored; only what the call prints matters.
        reinterpret_cast<GetVersion>(::dlsym(direct, "NBioAPI_GetVersion"))(0, nullptr);
        ::dlclose(direct);
        // finish() restores descriptor 1 and returns the captured text, which must contain the
        // library's line.
        EXPECT_NE(output.finish().find("NBioAPI writes: NBioAPI_GetVersion"), std::string::npos);
    }
    // The second capture spans every driver call, a failing capture included; the test's own
    // "before " and "after" must be all that arrives.
    CapturedStdout output;
    std::printf("before ");
    scanner("attached=1\nfingerOnFrom=0");
    driver().isConnected();
    driver().captureFingerprint(withTimeouts(1));
    driver().getFingerprint(0, {});
    driver().getFingerprint(1, {});
    driver().isFingerOn(withTimeouts(6, 1));
    driver().isFingerOff(withTimeouts(6, 0, 0));
    // A failing capture status makes the driver throw; the library's output on that path must stay
    // hidden as well.
    scanner("attached=1\nstatus.NBioAPI_Capture=515");
    EXPECT_THROW(driver().captureFingerprint(withTimeouts(1)), Qeth::Extension::ExtensionException);
    std::printf("after\n");
    EXPECT_EQ(output.finish(), "before after\n");
}

TEST_F(HamsterDx, CaptureGivesTheLibraryAMessageOnlyWindowForItsDuration)
{
    // Seconds counted in 64 bits: a huge time-out is the longest wait, never a wrapped-round one.
    for (const auto& [seconds, milliseconds] :
         std::vector<std::pair<int, int>>{{0, 1000}, {6, 6000}, {2147484, 2147483647}, {-5, 1000}}) {
        scanner("attached=1\nfingerOnFrom=0");
        // Collects the driver's log messages so the last one can be checked after the capture.
        LogCapture log;
        driver().captureFingerprint(withTimeouts(seconds));
        const std::vector<std::string> captures = calls("NBioAPI_Capture");
        ASSERT_EQ(captures.size(), 1u);
        const std::string& call = captures[0];
        EXPECT_EQ(field(call, "purpose"), "6");
        EXPECT_EQ(field(call, "timeout"), std::to_string(milliseconds));
        EXPECT_EQ(field(call, "audit"), "0");
        // The length field must equal the size of the driver's WindowOption struct.
        EXPECT_EQ(field(call, "length"), std::to_string(sizeof(Hamster::WindowOption)));
        EXPECT_EQ(field(call, "windowStyle"), "1");
        EXPECT_EQ(field(call, "reserved"), "0");
        // The window existed for the capture and is gone now, and so is its class.
        HWND window = reinterpret_cast<HWND>(std::stoull(field(call, "window"), nullptr, 16));
        EXPECT_NE(window, nullptr);
        // Destroying the window again fails with an invalid handle, and unregistering the class
        // fails because the class no longer exists. Both show the driver tore them down.
        EXPECT_FALSE(DestroyWindow(window));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        EXPECT_FALSE(UnregisterClassA("DummyFingerprintWindowClass", GetModuleHandleA(nullptr)));
        EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
        // The last log message names the capture function and the place where the window was
        // destroyed.
        EXPECT_EQ(log.messages().back(), captureFunction + ":252: Dummy window destroyed.");
        // The image is exported from the audit data the capture answered.
        const std::vector<std::string> exports = calls("NBioAPI_NBioBSPToImage");
        ASSERT_EQ(exports.size(), 1u);
        EXPECT_EQ(field(exports[0], "form"), "2");
        // The export is given the audit data's handle, which is nonzero.
        EXPECT_NE(field(exports[0], "fir"), "0");
    }
}

TEST_F(HamsterDx, ASecondCaptureFreesTheDataOfTheFirst)
{
    scanner("attached=1\nfingerOnFrom=0");
    driver().captureFingerprint(withTimeouts(1));
    // The first capture's audit data handle, read from its export call.
    const std::string audit = field(calls("NBioAPI_NBioBSPToImage")[0], "fir");
    scanner("attached=1\nfingerOnFrom=0");
    driver().captureFingerprint(withTimeouts(1));
    const std::vector<std::string> seen = calls();
    ASSERT_GE(seen.size(), 3u);
    // Before the second capture starts, the first capture's handles are freed: the audit data
    // first, then the captured data, whose handle is one lower.
    EXPECT_EQ(seen[0], "NBioAPI_FreeFIRHandle " + handle + " fir=" + audit);
    EXPECT_EQ(seen[1], "NBioAPI_FreeFIRHandle " + handle + " fir=" + std::to_string(std::stoi(audit) - 1));
    EXPECT_EQ(seen[2].rfind("NBioAPI_Capture", 0), 0u);
}

TEST_F(HamsterDx, CaptureFailures)
{
    struct Case {
        std::string control;
        const Qeth::Extension::ErrorDescriptor& error;
        int line;
    };
    // Each case gives the control, the error expected and where the driver raises it. Statuses 515
    // and 516 both map to a time-out, and status 7 maps to a capture error.
    const std::vector<Case> cases = {
        {"status.NBioAPI_Capture=515", Errors::FINGERPRINT_SCANNER_TIMEOUT, 262},
        {"status.NBioAPI_Capture=516", Errors::FINGERPRINT_SCANNER_TIMEOUT, 262},
        {"status.NBioAPI_Capture=7", Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, 265},
        {"fingerOnFrom=0\nstatus.NBioAPI_NBioBSPToImage=9", Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, 277},
        // No finger within the library's time-out of 1 s.
        {"fingerOnFrom=-1", Errors::FINGERPRINT_SCANNER_TIMEOUT, 262},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        scanner("attached=1\n" + c.control);
        // A capture time-out of 0 still gives the library 1000 ms, so the case without a finger
        // fails after about a second.
        expectRaise([&] { driver().captureFingerprint(withTimeouts(0)); }, file, {c.error, "", captureFunction}, c.line);
        // The window is gone also after a failed capture.
        EXPECT_FALSE(UnregisterClassA("DummyFingerprintWindowClass", GetModuleHandleA(nullptr)));
    }

    // A window that cannot be made: a class of that name, already there, refuses its windows.
    WNDCLASSA refusing{};
    // The window procedure answers -1 to WM_CREATE, which makes window creation fail while the
    // class stays registered.
    refusing.lpfnWndProc = [](HWND, UINT message, WPARAM, LPARAM) -> LRESULT { return message == WM_CREATE ? -1 : TRUE; };
    refusing.hInstance = GetModuleHandleA(nullptr);
    refusing.lpszClassName = "DummyFingerprintWindowClass";
    ASSERT_NE(RegisterClassA(&refusing), 0);
    scanner("attached=1\nfingerOnFrom=0");
    // The window cannot be made, so the driver raises with its own message and the library is
    // never asked to capture.
    expectRaise([&] { driver().captureFingerprint(withTimeouts(1)); }, file,
                {Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, "Failed to create internal window for capture.", captureFunction},
                225);
    EXPECT_TRUE(calls("NBioAPI_Capture").empty());
    // Removes the refusing class so that later tests can make their windows.
    UnregisterClassA("DummyFingerprintWindowClass", GetModuleHandleA(nullptr));
}

TEST_F(HamsterDx, ImagesComeFromTheLibrarysConverters)
{
    // Two fingers with two samples each; the exported images are 40 x 30, while the device reports
    // 36 x 24.
    scanner("attached=1\nfingerOnFrom=0\nfingers=2\nsamples=2\nwidth=40\nheight=30\ndeviceWidth=36\ndeviceHeight=24");
    driver().captureFingerprint(withTimeouts(1));
    const std::string audit = field(calls("NBioAPI_NBioBSPToImage")[0], "fir");
    FingerprintOptions options;
    options.wsqBitrate = 0.75f;

    // WSQ: the first sample, at the size the open device reports.
    const Qeth::Base::ByteBuffer wsq = driver().getFingerprint(0, options);
    // WSQ converts only the first sample, at the device's size, which comes from a device-info
    // query.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wsq.data()), wsq.size()), Simulated::wsq(36, 24, 0.75f));
    EXPECT_EQ(calls("NBioAPI_GetDeviceInfo"), std::vector<std::string>{"NBioAPI_GetDeviceInfo " + handle + " device=515 type=0"});
    EXPECT_EQ(calls("NBioAPI_ImgConvRawToWSQBuf"),
              std::vector<std::string>{"NBioAPI_ImgConvRawToWSQBuf raw=fir" + audit +
                                       "/sample0 width=36 height=24 bitrate=0.750000"});

    // BMP: every sample of every finger in turn, at the exported size; the last one is the image.
    const Qeth::Base::ByteBuffer bmp = driver().getFingerprint(1, options);
    const std::vector<std::string> conversions = calls("NBioAPI_ImgConvRawToBmpBuf");
    // BMP converts all four samples in order, sample0 to sample3; only the last conversion's
    // output is returned.
    ASSERT_EQ(conversions.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(conversions[i], "NBioAPI_ImgConvRawToBmpBuf raw=fir" + audit + "/sample" + std::to_string(i) +
                                      " width=40 height=30");
    // Sample index 3's simulated frame, built into a BMP, is what must come back.
    const std::vector<unsigned char> last = Simulated::frame(40, 30, 3);
    EXPECT_EQ(std::vector<unsigned char>(bmp.data(), bmp.data() + bmp.size()), Simulated::bmp(last.data(), 40, 30));

    // Format 2 gives an empty buffer.
    EXPECT_TRUE(driver().getFingerprint(2, options).empty());

    struct Case {
        std::string control;
        int format;
        int line;
    };
    // A failing converter status and a reported size one above 390000 both raise a capture error,
    // each from the branch of its format.
    for (const Case& c : std::vector<Case>{{"status.NBioAPI_ImgConvRawToWSQBuf=4", 0, 317},
                                           {"status.NBioAPI_ImgConvRawToBmpBuf=4", 1, 339},
                                           {"reportedSize=390001", 0, 317},
                                           {"reportedSize=390001", 1, 339}}) {
        SCOPED_TRACE(c.control);
        scanner("attached=1\nwidth=40\nheight=30\n" + c.control);
        expectRaise([&] { driver().getFingerprint(c.format, options); }, file,
                    {Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, "", getFingerprintFunction}, c.line);
    }
    // A reported size of exactly 390000 is accepted and returned whole.
    scanner("attached=1\nreportedSize=390000");
    EXPECT_EQ(driver().getFingerprint(0, options).size(), 390000u);
}

TEST_F(HamsterDx, AnExportWithoutFingersGivesTheUnconvertedBmpBuffer)
{
    scanner("attached=1\nfingerOnFrom=0\nfingers=0");
    driver().captureFingerprint(withTimeouts(1));
    const Qeth::Base::ByteBuffer bmp = driver().getFingerprint(1, {});
    // With no finger to convert, the BMP buffer comes back as allocated: 390000 zero bytes, with
    // no converter call.
    EXPECT_EQ(std::vector<unsigned char>(bmp.data(), bmp.data() + bmp.size()), std::vector<unsigned char>(390000, 0));
    EXPECT_TRUE(calls("NBioAPI_ImgConvRawToBmpBuf").empty());
}

TEST_F(HamsterDx, FingerDetection)
{
    // Finger tests are counted by the call prefix that includes this session's handle.
    expectFingerDetection(driver(), "hamster", "NBioAPI_CheckFinger " + handle,
                          {
                              {"fingerOnFrom=2", true, 1, true, 3},
                              {"fingerOnFrom=-1", true, 0, false, 1},
                              {"fingerOnFrom=-1", true, 1, false, 0},
                              {"fingerOnFrom=0\nfingerOffFrom=3", false, 1, true, 4},
                              {"fingerOnFrom=0", false, 1, false, 0},
                          });
    // A failing finger-check status raises not found, naming the library call, from whichever of
    // the two functions asked.
    for (const bool on : {true, false}) {
        scanner("attached=1\nfingerOnFrom=0\nstatus.NBioAPI_CheckFinger=5");
        expectRaise([&] { on ? driver().isFingerOn(withTimeouts(6, 1)) : driver().isFingerOff(withTimeouts(6, 0, 1)); },
                    file,
                    {Errors::FINGERPRINT_SCANNER_NOT_FOUND, "NBioAPI_CheckFinger",
                     className + (on ? "::isFingerOn" : "::isFingerOff")},
                    on ? 389 : 419);
    }
}

TEST_F(HamsterDx, AtExitTheLibraryIsShutDownQuietly)
{
    scanner("attached=1\nfingerOnFrom=0");
    // Opens the device and captures, so at exit the driver holds two filled data handles and an
    // open device.
    driver().isConnected();
    driver().captureFingerprint(withTimeouts(1));
    const std::string audit = field(calls("NBioAPI_NBioBSPToImage")[0], "fir");
    // Empties the log, leaving only the calls the child makes at exit.
    scanner("attached=1");
    CapturedStdout output;
    exitInChild();
    EXPECT_EQ(output.finish(), "");
    // At exit the driver frees the audit data, then the captured data, then closes the device and
    // terminates the library, printing nothing.
    EXPECT_EQ(calls(), (std::vector<std::string>{"NBioAPI_FreeFIRHandle " + handle + " fir=" + audit,
                                                 "NBioAPI_FreeFIRHandle " + handle + " fir=" +
                                                     std::to_string(std::stoi(audit) - 1),
                                                 "NBioAPI_CloseDevice " + handle + " device=255",
                                                 "NBioAPI_Terminate " + handle}));
}

TEST_F(HamsterDx, AtExitBothDataHandlesAreFreedFilledOrNotAndOnlyAnOpenDeviceIsClosed)
{
    // Each case lives in a child of its own, whose driver is made there: the process's driver
    // must never have been made.
    if (instanceMade) GTEST_SKIP() << "needs a process whose driver was never made (run it on its own)";
    // fir=0 is what is freed for a data handle that was never filled.
    const std::string freeNone = "NBioAPI_FreeFIRHandle " + handle + " fir=0";
    const std::string close = "NBioAPI_CloseDevice " + handle + " device=255";
    const std::string terminate = "NBioAPI_Terminate " + handle;
    const struct {
        const char* name;
        const char* control;
        bool capture;
        std::vector<std::string> released;
    } cases[] = {
        {"no scanner: never filled, device never open", "attached=0", false, {freeNone, freeNone, terminate}},
        {"device open, never filled", "attached=1", false, {freeNone, freeNone, close, terminate}},
        // The capture's FIR handles: captured data 1, then audit data 2; the audit data goes first.
        {"filled by a capture", "attached=1\nfingerOnFrom=0", true,
         {"NBioAPI_FreeFIRHandle " + handle + " fir=2", "NBioAPI_FreeFIRHandle " + handle + " fir=1", close, terminate}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scanner(c.control);
        CapturedStdout output;
        // The driver is made inside the child, so each case starts from a fresh singleton and the
        // parent's singleton stays unmade.
        exitInChild([&] {
            Hamster& instance = Hamster::getInstance();
            instance.isConnected();
            if (c.capture) instance.captureFingerprint(withTimeouts(1));
        });
        EXPECT_EQ(output.finish(), "");
        std::vector<std::string> released;
        // Keeps only the release calls, in order, dropping opens and captures.
        for (const std::string& call : calls())
            if (call.rfind("NBioAPI_FreeFIRHandle", 0) == 0 || call.rfind("NBioAPI_CloseDevice", 0) == 0 ||
                call.rfind("NBioAPI_Terminate", 0) == 0)
                released.push_back(call);
        // With no scanner the device was never open, so no close comes before the termination.
        EXPECT_EQ(released, c.released);
    }
}
