// A simulated NBioAPI library: "hamster-dx-v1.dll". Besides the common control names it reads
// fingers and samples (per finger) of a capture (1 and 1 by default), deviceWidth and deviceHeight
// (what the device information reports; the image size by default) and reportedSize. Like some
// vendor libraries it chatters on standard output: every call prints a line, half of it through
// the C stream (left in its buffer) and half straight to descriptor 1. Status 515 ends a capture
// whose finger never comes, after its time-out.
#include "SimulatedScanner.h"
#include "tests/extension/fingerprint/drivers/SimulatedImages.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Qeth::Test::Simulated::Scanner;
using Status = std::uint32_t;
using Handle = std::uint32_t;
using Fir = std::uint32_t;
using DeviceId = std::uint16_t;

// Init hands out this handle. OpenDevice, Capture and NBioBSPToImage refuse any other with
// invalidHandle, and CheckFinger refuses any other with deviceNotOpened.
constexpr Handle libraryHandle = 0x4E42;
// The ID that GetOpenedDeviceID reports while a device is open. GetDeviceInfo accepts no other.
constexpr DeviceId openedDevice = 0x0203;
constexpr Status invalidHandle = 0x0001;
constexpr Status deviceNotOpened = 0x0104;
constexpr Status deviceNotFound = 0x0101;

// Capture logs length, windowStyle and parentWindow. It ORs all nine unused words into reserved,
// so the log shows a nonzero "reserved" if any of them was set.
struct WindowOption {
    std::uint32_t length;
    std::uint32_t windowStyle;
    std::uint32_t reserved;
    void* parentWindow;
    std::uint32_t unused[9];
};
struct InputFir {
    std::uint8_t form;
    Fir* handle;
};
struct SampleImage {
    std::uint32_t reserved;
    std::uint8_t* rawImage;
};
struct FingerImage {
    std::uint32_t reserved[2];
    SampleImage* samples;
};
// Filled by NBioBSPToImage. fingers points into the audit's own records, so it is valid only until
// that FIR is freed.
struct ExportedImage {
    std::uint32_t reserved;
    std::uint8_t fingerCount;
    std::uint8_t samplesPerFinger;
    std::uint16_t reserved2;
    std::uint32_t imageWidth;
    std::uint32_t imageHeight;
    FingerImage* fingers;
    std::uint32_t reserved3;
};
struct DeviceInfo {
    std::uint32_t reserved;
    std::uint32_t imageWidth;
    std::uint32_t imageHeight;
    std::uint32_t reserved2[3];
};

// The raw images of one audit FIR, with the records that point at them.
struct AuditData {
    std::vector<std::vector<unsigned char>> images;
    std::vector<SampleImage> samples;
    std::vector<FingerImage> fingers;
};

Scanner scanner("hamster");
// Set by a successful OpenDevice and cleared by CloseDevice. Capture and CheckFinger refuse to
// work while it is false.
bool deviceOpen = false;
// Each capture takes two numbers, captured first and audit second. Example: the first capture
// yields FIR 1 and audit FIR 2.
Fir nextFir = 1;
// Keyed by audit FIR. Entries stay until NBioAPI_FreeFIRHandle erases them.
std::map<Fir, AuditData> audits;

// Enters one call, which the library also announces on standard output.
std::unique_lock<std::mutex> enter(const std::string& call)
{
    std::unique_lock lock = scanner.enter(call);
    // printf output stays in the C stream's buffer, while write reaches descriptor 1 at once. A
    // driver that redirects output therefore meets both kinds.
    std::printf("NBioAPI says: %s\n", call.c_str());
    const std::string line = "NBioAPI writes: " + call + "\n";
    // The result is tested only so it is not ignored. A failed write changes nothing.
    if (::write(1, line.data(), line.size()) < 0) {
        // Nothing to do: chatter is best effort.
    }
    return lock;
}

std::string handleText(Handle handle) { return "handle=" + std::to_string(handle); }

// Which sample of which audit FIR a raw image is, or "other".
std::string rawText(const std::uint8_t* raw)
{
    for (const auto& [fir, audit] : audits)
        for (std::size_t i = 0; i < audit.images.size(); ++i)
            if (raw == audit.images[i].data()) return "fir" + std::to_string(fir) + "/sample" + std::to_string(i);
    return "other";
}

}  // namespace

// The handle is written even when an injected status makes Init fail.
EXPORT Status NBioAPI_Init(Handle* handle)
{
    auto lock = enter("NBioAPI_Init");
    *handle = libraryHandle;
    return static_cast<Status>(scanner.status("NBioAPI_Init", 0));
}

EXPORT Status NBioAPI_Terminate(Handle handle)
{
    auto lock = enter("NBioAPI_Terminate " + handleText(handle));
    return 0;
}

EXPORT Status NBioAPI_GetVersion(Handle, void*)
{
    auto lock = enter("NBioAPI_GetVersion");
    return 0;
}

// The checks run in order: wrong handle, then missing scanner, then the injected status. Only a
// zero status opens the device.
EXPORT Status NBioAPI_OpenDevice(Handle handle, DeviceId device)
{
    auto lock = enter("NBioAPI_OpenDevice " + handleText(handle) + " device=" + std::to_string(device));
    if (handle != libraryHandle) return invalidHandle;
    if (!scanner.attached()) return deviceNotFound;
    const Status status = static_cast<Status>(scanner.status("NBioAPI_OpenDevice", 0));
    if (status == 0) deviceOpen = true;
    return status;
}

// Closes the device whatever handle or device is given.
EXPORT Status NBioAPI_CloseDevice(Handle handle, DeviceId device)
{
    auto lock = enter("NBioAPI_CloseDevice " + handleText(handle) + " device=" + std::to_string(device));
    deviceOpen = false;
    return 0;
}

EXPORT DeviceId NBioAPI_GetOpenedDeviceID(Handle handle)
{
    auto lock = enter("NBioAPI_GetOpenedDeviceID " + handleText(handle));
    return deviceOpen ? openedDevice : 0;
}

EXPORT Status NBioAPI_Capture(Handle handle, std::uint8_t purpose, Fir* captured, std::int32_t timeout, Fir* audit,
                              WindowOption* option)
{
    // The option, captured and audit pointers are read for the log before any check. The caller
    // must pass all three even when the call will fail.
    std::uint32_t unused = 0;
    for (std::uint32_t value : option->unused) unused |= value;
    auto lock = enter("NBioAPI_Capture " + handleText(handle) + " purpose=" + std::to_string(purpose) +
                      " captured=" + std::to_string(*captured) + " timeout=" + std::to_string(timeout) +
                      " audit=" + std::to_string(*audit) + " length=" + std::to_string(option->length) +
                      " windowStyle=" + std::to_string(option->windowStyle) +
                      " reserved=" + std::to_string(option->reserved | unused) +
                      " window=" + Qeth::Test::Simulated::hex(option->parentWindow));
    if (handle != libraryHandle) return invalidHandle;
    if (!deviceOpen) return deviceNotOpened;
    const Status status = static_cast<Status>(scanner.status("NBioAPI_Capture", 0));
    if (status != 0) return status;
    // With no finger coming, the call waits the whole time-out in milliseconds and then returns
    // 515, as a real capture would.
    if (!scanner.fingerWillCome()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        return 515;
    }
    const int fingers = static_cast<int>(scanner.number("fingers", 1));
    const int samples = static_cast<int>(scanner.number("samples", 1));
    *captured = nextFir++;
    *audit = nextFir++;
    AuditData& data = audits[*audit];
    // Every sample gets its own index, so all fingers times samples images differ. Example: 2
    // fingers with 3 samples gives images with sample indices 0 to 5.
    for (int i = 0; i < fingers * samples; ++i)
        data.images.push_back(Qeth::Test::Simulated::frame(scanner.width(), scanner.height(), i));
    // Pointers are taken only after images has stopped growing, and fingers only after samples is
    // complete. Reordering these loops could leave dangling pointers after reallocation.
    for (auto& image : data.images) data.samples.push_back(SampleImage{0, image.data()});
    for (int f = 0; f < fingers; ++f) data.fingers.push_back(FingerImage{{0, 0}, &data.samples[f * samples]});
    return 0;
}

EXPORT Status NBioAPI_FreeFIRHandle(Handle handle, Fir fir)
{
    auto lock = enter("NBioAPI_FreeFIRHandle " + handleText(handle) + " fir=" + std::to_string(fir));
    audits.erase(fir);
    return 0;
}

EXPORT Status NBioAPI_NBioBSPToImage(Handle handle, InputFir* input, ExportedImage* image)
{
    // A null FIR pointer is logged and looked up as FIR 0, which no capture hands out.
    const Fir fir = input->handle != nullptr ? *input->handle : 0;
    auto lock = enter("NBioAPI_NBioBSPToImage " + handleText(handle) + " form=" + std::to_string(input->form) +
                      " fir=" + std::to_string(fir));
    // An injected status wins over the validity checks below.
    const Status status = static_cast<Status>(scanner.status("NBioAPI_NBioBSPToImage", 0));
    if (status != 0) return status;
    const auto found = audits.find(fir);
    // The form must be 2, and the FIR must be a live audit FIR. A captured FIR, such as 1 after
    // the first capture, is refused.
    if (handle != libraryHandle || input->form != 2 || found == audits.end()) return invalidHandle;
    AuditData& data = found->second;
    *image = ExportedImage{};
    image->fingerCount = static_cast<std::uint8_t>(data.fingers.size());
    // Example: 2 fingers with 6 sample records gives 3 per finger. The empty check avoids dividing
    // by zero.
    image->samplesPerFinger =
        static_cast<std::uint8_t>(data.fingers.empty() ? 0 : data.samples.size() / data.fingers.size());
    // The size comes from the current controls, not the capture, so changing width or height after
    // capturing changes what is reported.
    image->imageWidth = static_cast<std::uint32_t>(scanner.width());
    image->imageHeight = static_cast<std::uint32_t>(scanner.height());
    image->fingers = data.fingers.data();
    return 0;
}

EXPORT Status NBioAPI_GetDeviceInfo(Handle handle, DeviceId device, std::uint8_t type, DeviceInfo* info)
{
    auto lock = enter("NBioAPI_GetDeviceInfo " + handleText(handle) + " device=" + std::to_string(device) +
                      " type=" + std::to_string(type));
    // The library handle is not checked here, only the device ID and info type 0.
    if (device != openedDevice || type != 0) return invalidHandle;
    // deviceWidth and deviceHeight let the device information disagree with the actual image size.
    info->imageWidth = static_cast<std::uint32_t>(scanner.number("deviceWidth", scanner.width()));
    info->imageHeight = static_cast<std::uint32_t>(scanner.number("deviceHeight", scanner.height()));
    return 0;
}

EXPORT Status NBioAPI_ImgConvRawToWSQBuf(const std::uint8_t* raw, std::uint32_t width, std::uint32_t height,
                                         std::uint8_t* output, std::uint32_t* size, float bitrate)
{
    auto lock = enter("NBioAPI_ImgConvRawToWSQBuf raw=" + rawText(raw) + " width=" + std::to_string(width) +
                      " height=" + std::to_string(height) + " bitrate=" + std::to_string(bitrate));
    const Status status = static_cast<Status>(scanner.status("NBioAPI_ImgConvRawToWSQBuf", 0));
    if (status != 0) return status;
    const std::string image = Qeth::Test::Simulated::wsq(static_cast<int>(width), static_cast<int>(height), bitrate);
    // The caller's output buffer must hold at least the simulated WSQ text. The size reported
    // afterwards may differ when reportedSize is set.
    std::memcpy(output, image.data(), image.size());
    *size = static_cast<std::uint32_t>(scanner.number("reportedSize", static_cast<long>(image.size())));
    return 0;
}

EXPORT Status NBioAPI_ImgConvRawToBmpBuf(const std::uint8_t* raw, std::uint32_t width, std::uint32_t height,
                                         std::uint8_t* output, std::uint32_t* size)
{
    auto lock = enter("NBioAPI_ImgConvRawToBmpBuf raw=" + rawText(raw) + " width=" + std::to_string(width) +
                      " height=" + std::to_string(height));
    const Status status = static_cast<Status>(scanner.status("NBioAPI_ImgConvRawToBmpBuf", 0));
    if (status != 0) return status;
    // The BMP is made from the bytes at raw, so a wrong pointer or size shows in the output and in
    // the rawText log.
    const std::vector<unsigned char> image =
        Qeth::Test::Simulated::bmp(raw, static_cast<int>(width), static_cast<int>(height));
    std::memcpy(output, image.data(), image.size());
    *size = static_cast<std::uint32_t>(scanner.number("reportedSize", static_cast<long>(image.size())));
    return 0;
}

EXPORT Status NBioAPI_CheckFinger(Handle handle, std::int32_t* present)
{
    auto lock = enter("NBioAPI_CheckFinger " + handleText(handle));
    // A wrong handle also answers deviceNotOpened here, unlike the other calls, which answer
    // invalidHandle.
    if (handle != libraryHandle || !deviceOpen) return deviceNotOpened;
    const Status status = static_cast<Status>(scanner.status("NBioAPI_CheckFinger", 0));
    if (status != 0) return status;
    *present = scanner.fingerOn() ? 1 : 0;
    return 0;
}

#ifndef SIMULATED_INCOMPLETE
// Logs the call and reports success without writing through either pointer.
EXPORT Status NBioAPI_EnumerateDeviceEx(Handle handle, void*, void*)
{
    auto lock = enter("NBioAPI_EnumerateDeviceEx " + handleText(handle));
    return 0;
}
#endif
