/*
 * Drives a scanner through the NBioAPI library. The library is loaded and its entry points looked
 * up at construction, where Init yields the handle that every later call passes. The destructor
 * frees both capture handles, closes the device if it was opened, then terminates.
 * captureFingerprint frees the previous capture, captures under a hidden message-only owner
 * window, and exports the result into exportedImage; getFingerprint converts that export to BMP or
 * WSQ, so it depends on a prior successful capture. The constructor, the destructor and each
 * method that calls the library hold a StdoutRedirect, so the library's console output goes to
 * "nul".
 */
#include "extension/fingerprint/ComplementSingletonHamsterDX.h"

#include "extension/Complements.h"
#include "extension/host/ExtensionException.h"
#include "extension/host/Logger.h"
#include "extension/fingerprint/VendorEntryPoints.h"

#include <cstdio>

namespace Qeth::Extension::Hamster_DX {

namespace {

// Full names of the class and its methods, handed to raise as the place of an error.
const std::string className = "Qeth::Extension::Hamster_DX::ComplementSingletonHamsterDX";
const std::string constructorFunction = className + "::ComplementSingletonHamsterDX";
const std::string captureFunction = className + "::captureFingerprint";
const std::string getFingerprintFunction = className + "::getFingerprint";
const std::string isFingerOnFunction = className + "::isFingerOn";
const std::string isFingerOffFunction = className + "::isFingerOff";

// Registered before each capture and unregistered after it.
const char* const windowClassName = "DummyFingerprintWindowClass";
// The device the library chooses itself.
constexpr std::uint16_t automaticDevice = 255;
constexpr std::uint8_t capturePurpose = 6;
// Passed as the form of the export's input, whose handle field then points at the audit data.
constexpr std::uint8_t firFormHandle = 2;
// "NBioAPI_Capture" ran out of time.
constexpr std::uint32_t captureTimedOut = 515;
// This status is also reported as a scanner time-out.
constexpr std::uint32_t captureTimedOutToo = 516;
// Size of each converter's output buffer. The result is cut to the size the converter reports.
constexpr std::size_t imageBufferSize = 390000;

// A converter reports how much of our buffer it filled; a size beyond it is no image.
void cutToReportedSize(Base::ByteBuffer& buffer, std::uint32_t size, int line)
{
    // For example, a reported 400000 raises a capture error, while 120000 keeps the first 120000
    // bytes.
    if (size > buffer.size()) raise(Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, "", getFingerprintFunction, line);
    buffer.resize(size);
}

}  // namespace

// Output already buffered is flushed while descriptor 1 is still the real stdout. Descriptor 1 is
// then saved as a duplicate before it is pointed at "nul".
StdoutRedirect::StdoutRedirect()
{
    std::fflush(stdout);
    savedOutput = _dup(1);
    if (fopen_s(&nullStream, "nul", "w") != 0) nullStream = nullptr;
    // Without a saved copy, descriptor 1 could not be given back: then it is left alone.
    if (nullStream != nullptr && savedOutput != -1) _dup2(_fileno(nullStream), 1);
}

// Flushes what was written during the redirection into "nul", then puts the saved descriptor back
// on 1 and closes the duplicate.
StdoutRedirect::~StdoutRedirect()
{
    if (nullStream != nullptr) {
        std::fflush(stdout);
        std::fclose(nullStream);
    }
    if (savedOutput != -1) {
        _dup2(savedOutput, 1);
        _close(savedOutput);
    }
}

// The window needs a procedure, but it handles nothing itself; every message gets the default
// handling.
LRESULT dummyWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(window, message, wParam, lParam);
}

ComplementSingletonHamsterDX& ComplementSingletonHamsterDX::getInstance()
{
    static ComplementSingletonHamsterDX instance;
    return instance;
}

// The guard hides library output during the lookups and Init as well.
ComplementSingletonHamsterDX::ComplementSingletonHamsterDX() : library(Complements::HAMSTER_DX.localFileName)
{
    const StdoutRedirect guard;
    const HMODULE module = library.getModule();
    const std::string& at = constructorFunction;
    init = vendorEntryPoint<Init>(module, "NBioAPI_Init", at, 81);
    terminate = vendorEntryPoint<Terminate>(module, "NBioAPI_Terminate", at, 82);
    vendorEntryPoint<FARPROC>(module, "NBioAPI_GetVersion", at, 83);
    openDevice = vendorEntryPoint<DeviceCall>(module, "NBioAPI_OpenDevice", at, 84);
    closeDevice = vendorEntryPoint<DeviceCall>(module, "NBioAPI_CloseDevice", at, 85);
    getOpenedDeviceId = vendorEntryPoint<GetOpenedDeviceId>(module, "NBioAPI_GetOpenedDeviceID", at, 86);
    capture = vendorEntryPoint<Capture>(module, "NBioAPI_Capture", at, 87);
    freeFirHandle = vendorEntryPoint<FreeFirHandle>(module, "NBioAPI_FreeFIRHandle", at, 88);
    toImage = vendorEntryPoint<ToImage>(module, "NBioAPI_NBioBSPToImage", at, 89);
    getDeviceInfo = vendorEntryPoint<GetDeviceInfo>(module, "NBioAPI_GetDeviceInfo", at, 90);
    rawToWsq = vendorEntryPoint<RawToWsq>(module, "NBioAPI_ImgConvRawToWSQBuf", at, 91);
    rawToBmp = vendorEntryPoint<RawToBmp>(module, "NBioAPI_ImgConvRawToBmpBuf", at, 92);
    checkFinger = vendorEntryPoint<CheckFinger>(module, "NBioAPI_CheckFinger", at, 93);
    vendorEntryPoint<FARPROC>(module, "NBioAPI_EnumerateDeviceEx", at, 94);

    // Init answers 0 for success, unlike the Windows booleans of other vendors; any other status
    // raises handle-invalid.
    if (init(&handle) != 0) raise(Errors::FINGERPRINT_SCANNER_HANDLE_INVALID, "", at, 99);
}

// The device is closed only when openDeviceIfClosed opened it, and terminate comes last, after
// every use of the handle.
ComplementSingletonHamsterDX::~ComplementSingletonHamsterDX()
{
    const StdoutRedirect guard;
    freeFirHandle(handle, auditData);
    freeFirHandle(handle, capturedData);
    if (deviceOpen) closeDevice(handle, automaticDevice);
    terminate(handle);
}

const std::string& ComplementSingletonHamsterDX::getComplementName() { return Complements::HAMSTER_DX.name; }

std::string ComplementSingletonHamsterDX::getAlias() { return Complements::HAMSTER_DX.alias; }

std::string ComplementSingletonHamsterDX::getScannerName() { return ""; }

std::string ComplementSingletonHamsterDX::getSerialNumber() { return ""; }

bool ComplementSingletonHamsterDX::openDeviceIfClosed()
{
    // A status of 0 marks the device open. A failed open leaves deviceOpen false, so the next call
    // tries again.
    if (!deviceOpen && openDevice(handle, automaticDevice) == 0) deviceOpen = true;
    return deviceOpen;
}

void ComplementSingletonHamsterDX::captureFingerprint(const FingerprintOptions& options)
{
    const StdoutRedirect guard;
    // Each handle is zeroed once freed, so the destructor or the next capture does not free it a
    // second time.
    if (auditData != 0) {
        freeFirHandle(handle, auditData);
        auditData = 0;
    }
    if (capturedData != 0) {
        freeFirHandle(handle, capturedData);
        capturedData = 0;
    }
    // The export pointed into the data just freed.
    exportedImage = ExportedImage{};
    if (!openDeviceIfClosed()) raise(Errors::FINGERPRINT_SCANNER_NOT_FOUND, "", captureFunction, 187);

    // The library wants an owner window for its capture: a hidden message-only one of our own.
    const HINSTANCE instance = GetModuleHandleA(nullptr);
    // Only the procedure, instance and name are set. HWND_MESSAGE below makes the window
    // message-only, so it is never shown.
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = dummyWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = windowClassName;
    RegisterClassA(&windowClass);
    HWND window = CreateWindowExA(0, windowClassName, "Dummy FP Window", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                                  HWND_MESSAGE, nullptr, instance, nullptr);
    // The class is unregistered before raising, so the next capture can register it again.
    if (window == nullptr) {
        UnregisterClassA(windowClassName, instance);
        raise(Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, "Failed to create internal window for capture.",
              captureFunction, 225);
    }

    WindowOption windowOption{};
    // The library is given the structure's own size, and our window as the parent.
    windowOption.length = sizeof windowOption;
    windowOption.windowStyle = 1;
    windowOption.parentWindow = window;
    // For example, captureTimeout 6 gives 6000 ms; 0 or a negative value gives 1000.
    const std::int32_t timeoutMilliseconds = captureMilliseconds(options.captureTimeout);
    const Status status =
        capture(handle, capturePurpose, &capturedData, timeoutMilliseconds, &auditData, &windowOption);

    // The window and class are removed whatever the status, before any raise below.
    DestroyWindow(window);
    UnregisterClassA(windowClassName, instance);
    Logger::log(captureFunction + ":252", "Dummy window destroyed.", 6);

    // On success the audit data is exported into exportedImage, which getFingerprint reads
    // afterwards.
    if (status == 0) {
        InputFir input{};
        input.form = firFormHandle;
        input.handle = &auditData;
        if (toImage(handle, &input, &exportedImage) != 0)
            raise(Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, "", captureFunction, 277);
        return;
    }
    if (status == captureTimedOut || status == captureTimedOutToo)
        raise(Errors::FINGERPRINT_SCANNER_TIMEOUT, "", captureFunction, 262);
    raise(Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, "", captureFunction, 265);
}

// Answers null when the export has no finger array or that finger has no samples. The indices are
// not checked here; callers keep them below the export's counts.
const std::uint8_t* ComplementSingletonHamsterDX::sampleImage(std::size_t finger, std::size_t sample) const
{
    if (exportedImage.fingers == nullptr || exportedImage.fingers[finger].samples == nullptr) return nullptr;
    return exportedImage.fingers[finger].samples[sample].rawImage;
}

Base::ByteBuffer ComplementSingletonHamsterDX::getFingerprint(const int& format, const FingerprintOptions& options)
{
    const StdoutRedirect guard;
    // For example, two fingers with two samples each run four conversions, and only the fourth
    // result is returned.
    if (format == 1) {
        // One conversion per sample of every finger into the one buffer; the last one is the image.
        // Without any (an export of no finger) the buffer as made is the answer: all zero bytes.
        Base::ByteBuffer bmp(imageBufferSize);
        for (std::size_t finger = 0; finger < exportedImage.fingerCount; ++finger) {
            for (std::size_t sample = 0; sample < exportedImage.samplesPerFinger; ++sample) {
                // The buffer is restored to full size before each conversion, because the previous
                // cut may have shrunk it.
                bmp.resize(imageBufferSize);
                std::uint32_t size = 0;
                const std::uint8_t* raw = sampleImage(finger, sample);
                if (raw == nullptr || rawToBmp(raw, exportedImage.imageWidth, exportedImage.imageHeight, bmp.data(),
                                               &size) != 0)
                    raise(Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, "", getFingerprintFunction, 339);
                cutToReportedSize(bmp, size, 339);
            }
        }
        return bmp;
    }
    // Only the first sample of the first finger is converted, with width and height taken from the
    // device info rather than from the export.
    if (format == 0) {
        const DeviceId device = getOpenedDeviceId(handle);
        DeviceInfo info{};
        // The info starts zeroed, and this call's status is not checked.
        getDeviceInfo(handle, device, 0, &info);
        Base::ByteBuffer wsq(imageBufferSize);
        std::uint32_t size = 0;
        const std::uint8_t* raw = exportedImage.fingerCount > 0 && exportedImage.samplesPerFinger > 0
                                      ? sampleImage(0, 0)
                                      : nullptr;
        if (raw == nullptr ||
            rawToWsq(raw, info.imageWidth, info.imageHeight, wsq.data(), &size, options.wsqBitrate) != 0)
            raise(Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, "", getFingerprintFunction, 317);
        cutToReportedSize(wsq, size, 317);
        return wsq;
    }
    return {};
}

// The device stays open after this check, for later captures and finger tests.
bool ComplementSingletonHamsterDX::isConnected()
{
    const StdoutRedirect guard;
    return openDeviceIfClosed();
}

// Opens the device, then polls NBioAPI_CheckFinger on the second thread, with stop set after every
// wait. A failed check raises inside the poll thread, and pollingWait passes that error on here.
bool ComplementSingletonHamsterDX::waitForFinger(std::int64_t timeoutSeconds, bool wantedOn, int openLine,
                                                 int checkLine, const std::string& function)
{
    const StdoutRedirect guard;
    if (!openDeviceIfClosed()) raise(Errors::FINGERPRINT_SCANNER_NOT_FOUND, "", function, openLine);
    // Capturing by reference works because pollingWait takes the task's result before
    // waitForFinger returns.
    const auto fingerOn = [&] {
        std::int32_t present = 0;
        if (checkFinger(handle, &present) != 0)
            raise(Errors::FINGERPRINT_SCANNER_NOT_FOUND, "NBioAPI_CheckFinger", function, checkLine);
        return present != 0;
    };
    return pollingWait([&](const std::atomic<bool>& stop) { return pollFinger(fingerOn, wantedOn, stop); },
                       timeoutSeconds, false);
}

bool ComplementSingletonHamsterDX::isFingerOn(const FingerprintOptions& options)
{
    // The two numbers are the tags raise receives for a failed open and a failed check.
    return waitForFinger(options.fingerOnTimeout, true, 377, 389, isFingerOnFunction);
}

bool ComplementSingletonHamsterDX::isFingerOff(const FingerprintOptions& options)
{
    // Negated: true when the last test saw no finger.
    return !waitForFinger(options.fingerOffTimeout, false, 407, 419, isFingerOffFunction);
}

}  // namespace Qeth::Extension::Hamster_DX
