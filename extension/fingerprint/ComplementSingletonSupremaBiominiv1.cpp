/*
 * A process-wide driver that loads the scanner vendor's UFS library, resolves its entry points and
 * calls its init in the constructor, with the matching uninit in the destructor. The handle of
 * scanner 0 is taken lazily by acquireHandle and kept in scanner, which every scanner call then
 * shares. captureFingerprint sets the time-out, clears the library's capture buffer and captures
 * into it. getFingerprint must come after it, since it only converts what that buffer holds into
 * WSQ or BMP. The finger tests poll the library through the shared polling helpers until the
 * wanted state or the time-out.
 */
#include "extension/fingerprint/ComplementSingletonSupremaBiominiv1.h"

#include "extension/Complements.h"
#include "extension/host/ExtensionException.h"
#include "extension/fingerprint/VendorEntryPoints.h"

#include <cstring>

namespace Qeth::Extension::SupremeBiomini_3_6 {

namespace {

// These strings name the raising function in the errors; the two lambda names match where the
// finger-poll errors are raised.
const std::string className = "Qeth::Extension::SupremeBiomini_3_6::ComplementSingletonSupremaBiominiv1";
const std::string constructorFunction = className + "::ComplementSingletonSupremaBiominiv1";
const std::string captureFunction = className + "::captureFingerprint";
const std::string getFingerprintFunction = className + "::getFingerprint";
const std::string fingerOnBodyFunction = className + "::isFingerOn::<lambda>::operator ()";
const std::string fingerOffBodyFunction = className + "::isFingerOff::<lambda>::operator ()";

// The capture time-out parameter of "UFS_SetParameter", in milliseconds.
constexpr int captureTimeoutParameter = 201;
// "UFS_CaptureSingleImage": no finger within the time-out, and an image the library rejects.
constexpr int captureStatusTimeout = -212;
constexpr int captureStatusInvalidImage = -301;
// What the BMP converter writes beyond the pixels (headers and palette), with room to spare.
constexpr std::size_t bmpOverhead = 1082;
// The size of the zero-filled buffer handed to UFS_GetScannerID; getSerialNumber reads at most
// this many bytes from it.
constexpr std::size_t scannerIdSize = 64;

// A converter reports how much of our buffer it filled; a size outside the buffer is no image.
bool withinBuffer(int size, std::size_t capacity) { return size >= 0 && static_cast<std::size_t>(size) <= capacity; }

}  // namespace

// A function-local static: if the constructor raises, the next call tries the whole construction
// again, library load and init included.
ComplementSingletonSupremaBiominiv1& ComplementSingletonSupremaBiominiv1::getInstance()
{
    static ComplementSingletonSupremaBiominiv1 instance;
    return instance;
}

ComplementSingletonSupremaBiominiv1::ComplementSingletonSupremaBiominiv1()
    : library(Complements::SUPREMA_BIOMINI.localFileName)
{
    const HMODULE module = library.getModule();
    init = vendorEntryPoint<Init>(module, "UFS_Init", constructorFunction, 22);
    uninit = vendorEntryPoint<Uninit>(module, "UFS_Uninit", constructorFunction, 23);
    getScannerNumber = vendorEntryPoint<GetScannerNumber>(module, "UFS_GetScannerNumber", constructorFunction, 24);
    getScannerHandle = vendorEntryPoint<GetScannerHandle>(module, "UFS_GetScannerHandle", constructorFunction, 25);
    getScannerType = vendorEntryPoint<GetScannerType>(module, "UFS_GetScannerType", constructorFunction, 26);
    setParameter = vendorEntryPoint<SetParameter>(module, "UFS_SetParameter", constructorFunction, 27);
    getScannerId = vendorEntryPoint<GetScannerId>(module, "UFS_GetScannerID", constructorFunction, 29);
    clearCaptureImageBuffer = vendorEntryPoint<ScannerCall>(module, "UFS_ClearCaptureImageBuffer", constructorFunction, 30);
    captureSingleImage = vendorEntryPoint<ScannerCall>(module, "UFS_CaptureSingleImage", constructorFunction, 31);
    getCaptureImageBufferInfo = vendorEntryPoint<GetCaptureImageBufferInfo>(module, "UFS_GetCaptureImageBufferInfo", constructorFunction, 32);
    toWsqImageBuffer =
        vendorEntryPoint<ToWsqImageBuffer>(module, "UFS_GetCaptureImageBufferToWSQImageBuffer", constructorFunction, 33);
    toBmpImageBuffer =
        vendorEntryPoint<ToBmpImageBuffer>(module, "UFS_GetCaptureImageBufferToBMPImageBuffer", constructorFunction, 34);
    isFingerOnCall = vendorEntryPoint<IsFingerOn>(module, "UFS_IsFingerOn", constructorFunction, 35);

    // A failed init raises out of the constructor, so the destructor and its uninit never run for
    // that object.
    const int status = init();
    if (status != 0)
        raise(Errors::FINGERPRINT_SCANNER_HANDLE_INVALID, "qeth_UFS_Init: " + std::to_string(status),
              constructorFunction, 39);
}

// Runs when the static instance is destroyed at process exit.
ComplementSingletonSupremaBiominiv1::~ComplementSingletonSupremaBiominiv1() { uninit(); }

const std::string& ComplementSingletonSupremaBiominiv1::getComplementName()
{
    return Complements::SUPREMA_BIOMINI.name;
}

std::string ComplementSingletonSupremaBiominiv1::getAlias() { return Complements::SUPREMA_BIOMINI.alias; }

// Only asks when no handle is held yet; a failing call leaves scanner at 0, so the next caller
// tries again.
void ComplementSingletonSupremaBiominiv1::acquireHandle()
{
    if (scanner != 0) return;
    ScannerHandle handle = 0;
    if (getScannerHandle(0, &handle) == 0) scanner = handle;
}

std::string ComplementSingletonSupremaBiominiv1::getScannerName()
{
    acquireHandle();
    // Stays -1 when there is no handle, and -1 or any code outside the list below reads as
    // "UNDEFINED".
    int type = -1;
    if (scanner != 0) getScannerType(scanner, &type);
    switch (type) {
    case 1001: return "Suprema SFR200";
    case 1002: return "Suprema SFR300-S";
    case 1003: return "Suprema SFR300v2, SFR400";
    case 1004: return "Suprema SFR500";
    case 1005: return "Suprema SFR600";
    case 1006: return "Suprema SFR410";
    case 1007: return "Suprema SFR550";
    default: return "UNDEFINED";
    }
}

std::string ComplementSingletonSupremaBiominiv1::getSerialNumber()
{
    acquireHandle();
    // No scanner gives an empty serial, which the complement entry of the answer then leaves out.
    if (scanner == 0) return "";
    // Zero-filled, so a shorter identifier ends at its first unwritten byte.
    char id[scannerIdSize] = {};
    getScannerId(scanner, id);
    // The library may leave the buffer without a terminating zero: read no further than its end.
    return std::string(id, strnlen(id, sizeof id));
}

void ComplementSingletonSupremaBiominiv1::captureFingerprint(const FingerprintOptions& options)
{
    acquireHandle();
    // Without a handle nothing below can run, so the missing scanner is raised before any library
    // call.
    if (scanner == 0) raise(Errors::FINGERPRINT_SCANNER_NOT_FOUND, "", captureFunction, 137);

    // The time-out travels by address as the value of the library parameter; a nonzero status from
    // this or the buffer clear raises with the status in the message.
    int timeoutMilliseconds = captureMilliseconds(options.captureTimeout);
    int status = setParameter(scanner, captureTimeoutParameter, &timeoutMilliseconds);
    if (status != 0)
        raise(Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, "qeth_UFS_SetParameter: " + std::to_string(status),
              captureFunction, 143);
    status = clearCaptureImageBuffer(scanner);
    if (status != 0)
        raise(Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR,
              "qeth_UFS_ClearCaptureImageBuffer: " + std::to_string(status), captureFunction, 147);

    // Blocks until an image is taken or the library's time-out passes; the image stays in the
    // library's capture buffer.
    status = captureSingleImage(scanner);
    // Success returns at once; the two known failure codes get their own errors, and any other
    // code becomes a generic capture error carrying the code.
    if (status == 0) return;
    if (status == captureStatusTimeout) raise(Errors::FINGERPRINT_SCANNER_TIMEOUT, "", captureFunction, 152);
    if (status == captureStatusInvalidImage)
        raise(Errors::FINGERPRINT_SCANNER_INVALID_IMAGE, "", captureFunction, 153);
    raise(Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR, "qeth_UFS_CaptureSingleImage: " + std::to_string(status),
          captureFunction, 154);
}

Base::ByteBuffer ComplementSingletonSupremaBiominiv1::getFingerprint(const int& format,
                                                                     const FingerprintOptions& options)
{
    int width = 0;
    int height = 0;
    int resolution = 0;
    // Reads the size of the image left by the last captureFingerprint; without a capture first
    // there is nothing here to convert.
    int status = getCaptureImageBufferInfo(scanner, &width, &height, &resolution);
    // Negative sizes would make a buffer of absurd length: the library's answer is unusable.
    if (status != 0 || width < 0 || height < 0)
        raise(Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR,
              "qeth_UFS_GetCaptureImageBufferInfo: " + std::to_string(status), getFingerprintFunction, 166);
    // Multiplied in size_t so that large sides cannot overflow int; e.g. 260 × 300 gives 78000
    // bytes.
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

    // Format 0 is WSQ: the buffer is one byte per pixel (78000 in the example), and the compressed
    // output must fit inside it.
    if (format == 0) {
        Base::ByteBuffer wsq(pixels);
        int size = 0;
        status = toWsqImageBuffer(scanner, options.wsqBitrate, wsq.data(), &size);
        if (status != 0 || !withinBuffer(size, wsq.size()))
            raise(Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR,
                  "qeth_UFS_GetCaptureImageBufferToWSQImageBuffer: " + std::to_string(status), getFingerprintFunction,
                  179);
        // Cut down to the bytes the converter reports; e.g. 14500 of 78000 leaves a 14500-byte
        // WSQ.
        wsq.resize(static_cast<std::size_t>(size));
        return wsq;
    }
    if (format == 1) {
        // Format 1 is BMP: pixels plus the overhead, e.g. 78000 + 1082 = 79082 bytes, and a
        // reported size of 79083 or a negative one raises.
        Base::ByteBuffer bmp(pixels + bmpOverhead);
        int size = 0;
        status = toBmpImageBuffer(scanner, bmp.data(), &size);
        if (status != 0 || !withinBuffer(size, bmp.size()))
            raise(Errors::FINGERPRINT_SCANNER_CAPTURE_ERROR,
                  "qeth_UFS_GetCaptureImageBufferToBMPImageBuffer: " + std::to_string(status), getFingerprintFunction,
                  190);
        bmp.resize(static_cast<std::size_t>(size));
        return bmp;
    }
    // Any other format gives an empty buffer rather than an error.
    return {};
}

// Connected means the library counts at least one scanner; a failing count call reads as not
// connected rather than raising.
bool ComplementSingletonSupremaBiominiv1::isConnected()
{
    int count = 0;
    if (getScannerNumber(&count) != 0) return false;
    return count != 0;
}

// Each poll asks the library once; a failing call raises scanner-not-found under the given
// function name instead of counting as "no finger".
bool ComplementSingletonSupremaBiominiv1::waitForFinger(std::int64_t timeoutSeconds, bool wantedOn,
                                                        const std::string& function, int line)
{
    const auto fingerOn = [&] {
        int present = 0;
        if (isFingerOnCall(scanner, &present) != 0)
            raise(Errors::FINGERPRINT_SCANNER_NOT_FOUND, "qeth_UFS_IsFingerOn", function, line);
        return present != 0;
    };
    return pollingWait([&](const std::atomic<bool>& stop) { return pollFinger(fingerOn, wantedOn, stop); },
                       timeoutSeconds, false);
}

bool ComplementSingletonSupremaBiominiv1::isFingerOn(const FingerprintOptions& options)
{
    return waitForFinger(options.fingerOnTimeout, true, fingerOnBodyFunction, 218);
}

bool ComplementSingletonSupremaBiominiv1::isFingerOff(const FingerprintOptions& options)
{
    // The poll reports whether the finger was on, so the negation makes true mean the finger was
    // seen off.
    return !waitForFinger(options.fingerOffTimeout, false, fingerOffBodyFunction, 237);
}

}  // namespace Qeth::Extension::SupremeBiomini_3_6
