// A simulated Futronic scanner library: "ftrscanapi.dll". Besides the common control names it
// reads imageSize (the size in bytes it reports; width x height by default). Devices are numbered
// from 1 in the order they are opened; the calls log shows their numbers.
#include "SimulatedScanner.h"
#include "tests/extension/fingerprint/drivers/SimulatedImages.h"

#include <cstring>
#include <string>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Qeth::Test::Simulated::Scanner;

Scanner scanner("futronic");
int devices[256];
int opened = 0;

struct ImageSize {
    std::int32_t width;
    std::int32_t height;
    std::int32_t size;
};

std::string deviceText(void* device)
{
    for (int i = 0; i < opened; ++i)
        if (device == &devices[i]) return "device=" + std::to_string(i + 1);
    return device == nullptr ? "device=null" : "device=unknown";
}

bool known(void* device) { return device != nullptr && deviceText(device) != "device=unknown"; }

std::string pointerText(const char* name, void* pointer)
{
    return std::string(" ") + name + (pointer == nullptr ? "=null" : "=set");
}

}  // namespace

EXPORT void* ftrScanOpenDevice()
{
    auto lock = scanner.enter("ftrScanOpenDevice");
    if (!scanner.attached() || opened == 256) return nullptr;
    return &devices[opened++];
}

EXPORT void ftrScanCloseDevice(void* device) { auto lock = scanner.enter("ftrScanCloseDevice " + deviceText(device)); }

EXPORT int ftrScanGetImageSize(void* device, ImageSize* size)
{
    auto lock = scanner.enter("ftrScanGetImageSize " + deviceText(device));
    if (!known(device)) return 0;
    size->width = scanner.width();
    size->height = scanner.height();
    size->size = static_cast<std::int32_t>(scanner.number("imageSize", scanner.width() * scanner.height()));
    return 1;
}

EXPORT int ftrScanSetOptions(void* device, std::uint32_t mask, std::uint32_t flags)
{
    auto lock = scanner.enter("ftrScanSetOptions " + deviceText(device) + " mask=" + std::to_string(mask) +
                      " flags=" + std::to_string(flags));
    return known(device) ? 1 : 0;
}

EXPORT int ftrScanIsFingerPresent(void* device, void* parameters)
{
    auto lock = scanner.enter("ftrScanIsFingerPresent " + deviceText(device) + pointerText("parameters", parameters));
    // The test is counted whatever the device: the finger moves on its own time.
    const bool on = scanner.fingerOn();
    if (!known(device) || scanner.status("ftrScanIsFingerPresent", 1) == 0) return 0;
    return on ? 1 : 0;
}

EXPORT int ftrScanGetFrame(void* device, void* buffer, void* parameters)
{
    auto lock = scanner.enter("ftrScanGetFrame " + deviceText(device) + pointerText("parameters", parameters));
    if (!known(device) || scanner.status("ftrScanGetFrame", 1) == 0) return 0;
    const std::vector<unsigned char> frame = Qeth::Test::Simulated::frame(scanner.width(), scanner.height());
    const std::size_t size = static_cast<std::size_t>(scanner.number("imageSize", static_cast<long>(frame.size())));
    std::memcpy(buffer, frame.data(), std::min(size, frame.size()));
    return 1;
}
