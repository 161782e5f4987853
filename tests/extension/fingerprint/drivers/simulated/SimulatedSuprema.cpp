// A simulated Suprema UFS library: "suprema-biomini-v1.dll". Besides the common control names it
// reads scannerType (default 1004) and scannerId (default "SIM-UFS-0001"). Status -212 ends a
// capture whose finger never comes, after the capture time-out set through parameter 201.
#include "SimulatedScanner.h"
#include "tests/extension/fingerprint/drivers/SimulatedImages.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Gives each entry point C linkage and default visibility, so a loader finds it by its plain name
// even when the library is built with hidden symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Qeth::Test::Simulated::Scanner;
using Handle = std::uint32_t;

// The only handle this library hands out; checkHandle accepts just this value, and only while the
// control file says attached.
constexpr Handle scannerHandle = 7;
constexpr int invalidHandle = -101;
// Answered by UFS_GetScannerHandle when no scanner is attached or the index is not 0; a wrong
// handle gets invalidHandle instead.
constexpr int noScanner = -102;

Scanner scanner("suprema");
// Milliseconds that a capture without a finger waits before failing; parameter 201 sets it, and
// the value stays for as long as the library is loaded.
int captureTimeout = 5000;
bool imageCaptured = false;

std::string handleText(Handle handle) { return "handle=" + std::to_string(handle); }

int checkHandle(Handle handle) { return handle == scannerHandle && scanner.attached() ? 0 : invalidHandle; }

}  // namespace

EXPORT int UFS_Init()
{
    // Every entry point starts with enter, which holds the scanner lock until the function returns
    // and records the call with its arguments.
    auto lock = scanner.enter("UFS_Init");
    return static_cast<int>(scanner.status("UFS_Init", 0));
}

EXPORT int UFS_Uninit()
{
    auto lock = scanner.enter("UFS_Uninit");
    return 0;
}

EXPORT int UFS_GetScannerNumber(int* count)
{
    auto lock = scanner.enter("UFS_GetScannerNumber");
    *count = scanner.attached() ? 1 : 0;
    // The count is written even when a configured status makes the call fail.
    return static_cast<int>(scanner.status("UFS_GetScannerNumber", 0));
}

EXPORT int UFS_GetScannerHandle(int index, Handle* handle)
{
    auto lock = scanner.enter("UFS_GetScannerHandle index=" + std::to_string(index));
    // On failure the caller's handle is left untouched.
    if (!scanner.attached() || index != 0) return noScanner;
    *handle = scannerHandle;
    return 0;
}

EXPORT int UFS_GetScannerType(Handle handle, int* type)
{
    auto lock = scanner.enter("UFS_GetScannerType " + handleText(handle));
    if (checkHandle(handle) != 0) return invalidHandle;
    *type = static_cast<int>(scanner.number("scannerType", 1004));
    return 0;
}

EXPORT int UFS_SetParameter(Handle handle, int parameter, void* value)
{
    // The value is read before the lock and the handle check, so the recorded line always shows
    // it; value must point to an int.
    const int given = *static_cast<int*>(value);
    auto lock = scanner.enter("UFS_SetParameter " + handleText(handle) + " parameter=" + std::to_string(parameter) +
                      " value=" + std::to_string(given));
    if (checkHandle(handle) != 0) return invalidHandle;
    // Only parameter 201 has an effect; any other parameter is recorded and answered with the
    // configured status.
    if (parameter == 201) captureTimeout = given;
    return static_cast<int>(scanner.status("UFS_SetParameter", 0));
}

EXPORT int UFS_GetScannerID(Handle handle, char* id)
{
    auto lock = scanner.enter("UFS_GetScannerID " + handleText(handle));
    if (checkHandle(handle) != 0) return invalidHandle;
    // The whole 64 bytes when the name is that long: no terminating zero then.
    const std::string text = scanner.text("scannerId", "SIM-UFS-0001");
    // id must have room for 64 bytes. Zeroing first terminates a shorter name: the default
    // 12-character id leaves 52 zero bytes after it.
    std::memset(id, 0, 64);
    std::memcpy(id, text.data(), std::min<std::size_t>(text.size(), 64));
    return 0;
}

EXPORT int UFS_ClearCaptureImageBuffer(Handle handle)
{
    auto lock = scanner.enter("UFS_ClearCaptureImageBuffer " + handleText(handle));
    if (checkHandle(handle) != 0) return invalidHandle;
    imageCaptured = false;
    return static_cast<int>(scanner.status("UFS_ClearCaptureImageBuffer", 0));
}

EXPORT int UFS_CaptureSingleImage(Handle handle)
{
    auto lock = scanner.enter("UFS_CaptureSingleImage " + handleText(handle));
    if (checkHandle(handle) != 0) return invalidHandle;
    // A configured status fails the capture at once, before the finger setting is looked at.
    const int status = static_cast<int>(scanner.status("UFS_CaptureSingleImage", 0));
    if (status != 0) return status;
    // With no finger to come, the call keeps the lock for the whole time-out, so other calls wait.
    // With fingerOnFrom set, the capture succeeds at once without counting a finger test.
    if (!scanner.fingerWillCome()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(captureTimeout));
        return -212;
    }
    imageCaptured = true;
    return 0;
}

EXPORT int UFS_GetCaptureImageBufferInfo(Handle handle, int* width, int* height, int* resolution)
{
    auto lock = scanner.enter("UFS_GetCaptureImageBufferInfo " + handleText(handle));
    if (checkHandle(handle) != 0) return invalidHandle;
    *width = scanner.width();
    *height = scanner.height();
    *resolution = 500;
    // The size comes from the control file (320 by 480 by default), and the resolution is always
    // 500; the configured status is returned after every output is filled.
    return static_cast<int>(scanner.status("UFS_GetCaptureImageBufferInfo", 0));
}

EXPORT int UFS_GetCaptureImageBufferToWSQImageBuffer(Handle handle, float bitrate, unsigned char* buffer, int* size)
{
    auto lock = scanner.enter("UFS_GetCaptureImageBufferToWSQImageBuffer " + handleText(handle) +
                      " bitrate=" + std::to_string(bitrate));
    if (checkHandle(handle) != 0) return invalidHandle;
    const int status = static_cast<int>(scanner.status("UFS_GetCaptureImageBufferToWSQImageBuffer", 0));
    if (status != 0) return status;
    const std::string image = Qeth::Test::Simulated::wsq(scanner.width(), scanner.height(), bitrate);
    // buffer must hold the whole generated image. reportedSize lets a test hand back a size other
    // than the number of bytes copied.
    std::memcpy(buffer, image.data(), image.size());
    *size = static_cast<int>(scanner.number("reportedSize", static_cast<long>(image.size())));
    return 0;
}

EXPORT int UFS_GetCaptureImageBufferToBMPImageBuffer(Handle handle, unsigned char* buffer, int* size)
{
    auto lock = scanner.enter("UFS_GetCaptureImageBufferToBMPImageBuffer " + handleText(handle));
    if (checkHandle(handle) != 0) return invalidHandle;
    const int status = static_cast<int>(scanner.status("UFS_GetCaptureImageBufferToBMPImageBuffer", 0));
    if (status != 0) return status;
    const std::vector<unsigned char> raw = Qeth::Test::Simulated::frame(scanner.width(), scanner.height());
    // The raw frame is wrapped into a BMP of the same configured size; reportedSize overrides the
    // returned size here as well.
    const std::vector<unsigned char> image = Qeth::Test::Simulated::bmp(raw.data(), scanner.width(), scanner.height());
    std::memcpy(buffer, image.data(), image.size());
    *size = static_cast<int>(scanner.number("reportedSize", static_cast<long>(image.size())));
    return 0;
}

#ifndef SIMULATED_INCOMPLETE
// Each call counts one finger test, so repeated polls walk through fingerOnFrom and fingerOffFrom.
EXPORT int UFS_IsFingerOn(Handle handle, int* fingerOn)
{
    auto lock = scanner.enter("UFS_IsFingerOn " + handleText(handle));
    if (checkHandle(handle) != 0) return invalidHandle;
    *fingerOn = scanner.fingerOn() ? 1 : 0;
    return static_cast<int>(scanner.status("UFS_IsFingerOn", 0));
}
#endif
