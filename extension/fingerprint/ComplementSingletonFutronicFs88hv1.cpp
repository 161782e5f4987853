/*
 * Drives one Futronic scanner through two vendor libraries, loaded with the singleton; every entry
 * point is looked up once at construction. captureFingerprint opens a device when none is held,
 * sizes the frame buffer from the reported image size, waits on a second thread for a finger, then
 * reads one frame. getFingerprint turns that frame into WSQ (through the companion library) or
 * into a BMP file built in memory. The held device, frame and imageSize are shared by these
 * methods, so an image is only meaningful after a capture has succeeded.
 */
#include "extension/fingerprint/ComplementSingletonFutronicFs88hv1.h"

#include "extension/Complements.h"
#include "extension/host/ExtensionException.h"
#include "extension/fingerprint/VendorEntryPoints.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Qeth::Extension::FutronicFs88h_v3_3_1014 {

namespace {

// Full names of the class and its methods, handed to raise as the place of an error.
const std::string className = "Qeth::Extension::FutronicFs88h_v3_3_1014::ComplementSingletonFutronicFs88hv1";
const std::string constructorFunction = className + "::ComplementSingletonFutronicFs88hv1";
const std::string captureFunction = className + "::captureFingerprint";
const std::string getFingerprintFunction = className + "::getFingerprint";

// "ftrScanSetOptions": the option bit the driver switches on before a capture.
constexpr std::uint32_t captureOption = 0x40;

// The BMP file: a 14-byte file header, a 40-byte information header, a 256-entry grey palette,
// then one byte per pixel with rows top to bottom (a negative height) and no row padding.
constexpr std::size_t fileHeaderSize = 14;
constexpr std::size_t infoHeaderSize = 40;
constexpr std::size_t paletteSize = 256 * 4;
// Pixels start after 14 + 40 + 1024 = 1078 bytes. A 2 x 3 image makes a file of 6 + 1078 = 1084
// bytes.
constexpr std::size_t pixelOffset = fileHeaderSize + infoHeaderSize + paletteSize;
constexpr std::int32_t pixelsPerMetre = 19686;  // 500 dots per inch

// Writes the low `bytes` bytes of value, least significant first. For example, 1078 with 4 bytes
// gives 0x36 0x04 0x00 0x00.
void putLittleEndian(unsigned char* at, std::uint32_t value, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

// Every caller shares this instance, with its device, last frame and libraries.
ComplementSingletonFutronicFs88hv1& ComplementSingletonFutronicFs88hv1::getInstance()
{
    static ComplementSingletonFutronicFs88hv1 instance;
    return instance;
}

// scannerLibrary loads before wsqLibrary, in declaration order. Six entry points come from the
// scanner library and the WSQ converter comes from its companion. Later calls use only these
// stored pointers.
ComplementSingletonFutronicFs88hv1::ComplementSingletonFutronicFs88hv1()
    : scannerLibrary(Complements::FUTRONIC_FS88H.localFileName),
      wsqLibrary(Complements::FUTRONIC_FS88H_DEPENDENCY.localFileName)
{
    const HMODULE scanner = scannerLibrary.getModule();
    openDevice = vendorEntryPoint<OpenDevice>(scanner, "ftrScanOpenDevice", constructorFunction, 26);
    closeDevice = vendorEntryPoint<CloseDevice>(scanner, "ftrScanCloseDevice", constructorFunction, 27);
    getImageSize = vendorEntryPoint<GetImageSize>(scanner, "ftrScanGetImageSize", constructorFunction, 28);
    setOptions = vendorEntryPoint<SetOptions>(scanner, "ftrScanSetOptions", constructorFunction, 29);
    isFingerPresent = vendorEntryPoint<IsFingerPresent>(scanner, "ftrScanIsFingerPresent", constructorFunction, 30);
    getFrame = vendorEntryPoint<GetFrame>(scanner, "ftrScanGetFrame", constructorFunction, 31);
    wsqFromRawImage = vendorEntryPoint<WsqFromRawImage>(wsqLibrary.getModule(), "ftrWSQ_FromRAWImage", constructorFunction, 33);
}

ComplementSingletonFutronicFs88hv1::~ComplementSingletonFutronicFs88hv1() = default;

const std::string& ComplementSingletonFutronicFs88hv1::getComplementName()
{
    return Complements::FUTRONIC_FS88H.name;
}

std::string ComplementSingletonFutronicFs88hv1::getAlias() { return Complements::FUTRONIC_FS88H.alias; }

// This driver has no scanner name or serial number to report, so both answers are fixed.
std::string ComplementSingletonFutronicFs88hv1::getScannerName() { return "UNDEFINED"; }

std::string ComplementSingletonFutronicFs88hv1::getSerialNumber() { return ""; }

void ComplementSingletonFutronicFs88hv1::openNewDevice()
{
    // The new device replaces the held one, which is closed when its last holder goes. No device
    // is held for a null handle, so the library is never asked to close one.
    void* handle = openDevice();
    device = handle != nullptr ? std::shared_ptr<void>(handle, closeDevice) : nullptr;
}

void ComplementSingletonFutronicFs88hv1::captureFingerprint(const FingerprintOptions& options)
{
    // A held device is reused. Only when none is held is one opened, and a failed open raises
    // scanner-not-found.
    if (!device) openNewDevice();
    if (!device) raise(Errors::FINGERPRINT_SCANNER_NOT_FOUND, "", captureFunction, 72);

    // Both are reset first, because the size query's result is not checked. A failing query then
    // leaves zeros instead of the last capture's values.
    frame = Base::ByteBuffer();
    imageSize = ImageSize{};
    getImageSize(device.get(), &imageSize);
    // Negative values are clamped to 0 before they are cast to size_t. Otherwise a width of -1
    // would become a huge unsigned count.
    imageSize.width = std::max(imageSize.width, 0);
    imageSize.height = std::max(imageSize.height, 0);
    imageSize.size = std::max(imageSize.size, 0);
    // The frame is read back as width x height pixels, so it never holds fewer bytes than that.
    frame.resize(std::max(static_cast<std::size_t>(imageSize.size), pixelCount()));
    // Mask and flags are both the one bit, so only that option changes and it is switched on.
    setOptions(device.get(), captureOption, captureOption);

    // The handle is copied into the poll lambda, so the second thread tests this very device.
    void* const scanner = device.get();
    // Stop is set only on a time-out, so the lambda answers true exactly when a finger arrived
    // within captureTimeout seconds (6 by default).
    const bool fingerCame = pollingWait(
        [this, scanner](const std::atomic<bool>& stop) {
            awaitPresence(scanner, true, stop);
            return !stop;
        },
        options.captureTimeout, true);
    if (!fingerCame) raise(Errors::FINGERPRINT_SCANNER_TIMEOUT, "", captureFunction, 100);

    // A zero answer from the frame read is reported as a time-out as well.
    if (getFrame(scanner, frame.data(), nullptr) == 0)
        raise(Errors::FINGERPRINT_SCANNER_TIMEOUT, "", captureFunction, 115);
}

// Multiplied in size_t so large sizes do not overflow 32 bits. For example, 2 x 3 gives 6.
std::size_t ComplementSingletonFutronicFs88hv1::pixelCount() const
{
    return static_cast<std::size_t>(imageSize.width) * static_cast<std::size_t>(imageSize.height);
}

Base::ByteBuffer ComplementSingletonFutronicFs88hv1::getFingerprint(const int& format,
                                                                    const FingerprintOptions& options)
{
    if (format == 0) return wsqImage(options);
    if (format == 1) return bmpImage();
    return {};
}

Base::ByteBuffer ComplementSingletonFutronicFs88hv1::wsqImage(const FingerprintOptions& options)
{
    // The output buffer is as large as the raw image. The converter writes the WSQ size into
    // outputSize; -1 and 0 are the fixed fields the header names.
    Base::ByteBuffer output(pixelCount());
    WsqParameters parameters{imageSize.width, imageSize.height, -1,
                             static_cast<std::int32_t>(pixelCount()), 0, 0, options.wsqBitrate};
    // A size beyond the output buffer would read bytes the library never wrote: no image.
    if (wsqFromRawImage(device.get(), frame.data(), &parameters, output.data()) == 0 || parameters.outputSize < 0 ||
        static_cast<std::size_t>(parameters.outputSize) > output.size())
        raise(Errors::FINGERPRINT_SCANNER_INVALID_IMAGE, "", getFingerprintFunction, 149);
    // Only the bytes the converter reported are kept.
    output.resize(static_cast<std::size_t>(parameters.outputSize));
    return output;
}

Base::ByteBuffer ComplementSingletonFutronicFs88hv1::bmpImage() const
{
    // The remaining header bytes start as zero. The file size goes at offset 2, the pixel offset
    // at 10, and the reserved bytes stay zero.
    unsigned char fileHeader[fileHeaderSize] = {'B', 'M'};
    putLittleEndian(fileHeader + 2, static_cast<std::uint32_t>(pixelCount() + pixelOffset), 4);
    putLittleEndian(fileHeader + 10, pixelOffset, 4);

    // Allocated without throwing, so running out of memory raises invalid-image instead of
    // std::bad_alloc.
    const std::unique_ptr<unsigned char[]> header(new (std::nothrow) unsigned char[infoHeaderSize + paletteSize]);
    if (!header) raise(Errors::FINGERPRINT_SCANNER_INVALID_IMAGE, "", getFingerprintFunction, 172);
    unsigned char* info = header.get();
    std::memset(info, 0, infoHeaderSize + paletteSize);
    putLittleEndian(info, infoHeaderSize, 4);
    putLittleEndian(info + 4, static_cast<std::uint32_t>(imageSize.width), 4);
    // The height is negated for top-down rows. A height of 3 is stored as 0xFFFFFFFD. Compression
    // and image size stay 0.
    putLittleEndian(info + 8, static_cast<std::uint32_t>(-imageSize.height), 4);
    putLittleEndian(info + 12, 1, 2);   // planes
    putLittleEndian(info + 14, 8, 2);   // bits per pixel
    putLittleEndian(info + 24, pixelsPerMetre, 4);
    putLittleEndian(info + 28, pixelsPerMetre, 4);
    // Entry i holds blue = green = red = i with a zero fourth byte, so pixel value i shows as that
    // grey.
    for (std::uint32_t i = 0; i < 256; ++i) {
        unsigned char* entry = info + infoHeaderSize + 4 * i;
        entry[0] = entry[1] = entry[2] = static_cast<unsigned char>(i);
    }

    Base::ByteBuffer bmp(fileHeader, fileHeaderSize);
    bmp.append(Base::ByteBuffer(header.get(), infoHeaderSize + paletteSize));
    // Only width x height bytes of the frame are appended, even when the reported size made it
    // longer. With zero pixels the file is just the headers.
    if (pixelCount() != 0) bmp.append(Base::ByteBuffer(frame.data(), pixelCount()));
    return bmp;
}

// Runs on the poll thread. The first test always happens, even when stop is already set.
bool ComplementSingletonFutronicFs88hv1::awaitPresence(void* scanner, bool wanted, const std::atomic<bool>& stop) const
{
    // A failing test reads as no finger.
    bool present = isFingerPresent(scanner, nullptr) != 0;
    while (present != wanted && !stop) {
        pauseBetweenFingerTests();
        present = isFingerPresent(scanner, nullptr) != 0;
    }
    return present;
}

// A new device is opened on each call. The previous one is closed once its last holder lets go.
bool ComplementSingletonFutronicFs88hv1::isConnected()
{
    openNewDevice();
    return device != nullptr;
}

// Stop is set after every wait, and the answer is the last presence seen. With fingerOnTimeout 0
// there is no wait, so this is about one test.
bool ComplementSingletonFutronicFs88hv1::isFingerOn(const FingerprintOptions& options)
{
    void* const scanner = device.get();
    return pollingWait(
        [this, scanner](const std::atomic<bool>& stop) { return awaitPresence(scanner, true, stop); },
        options.fingerOnTimeout, false);
}

bool ComplementSingletonFutronicFs88hv1::isFingerOff(const FingerprintOptions& options)
{
    void* const scanner = device.get();
    // Negated: true when the last test saw no finger.
    return !pollingWait(
        [this, scanner](const std::atomic<bool>& stop) { return awaitPresence(scanner, false, stop); },
        options.fingerOffTimeout, false);
}

}  // namespace Qeth::Extension::FutronicFs88h_v3_3_1014
