// The simulated WSQ companion of the Futronic library: "futronic-fs88h-dep-v1.dll". It logs to
// the Futronic calls log; status.ftrWSQ_FromRAWImage=0 makes it fail, reportedSize overrides
// the output size it answers.
#include "SimulatedScanner.h"
#include "tests/extension/fingerprint/drivers/SimulatedImages.h"

#include <cstring>
#include <string>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Uses the name "futronic", so its calls land in the same log and controls as the Futronic scanner
// library.
Qeth::Test::Simulated::Scanner scanner("futronic");

// Each field is echoed into the calls log, so tests can check every value the driver filled in.
// outputSize is also written back with the produced size.
struct WsqParameters {
    std::int32_t width;
    std::int32_t height;
    std::int32_t unused;
    std::int32_t rawSize;
    std::int32_t reserved;
    std::int32_t outputSize;
    float bitrate;
};

}  // namespace

#ifndef SIMULATED_INCOMPLETE
EXPORT int ftrWSQ_FromRAWImage(void* device, unsigned char* raw, WsqParameters* parameters, unsigned char* output)
{
    std::unique_lock lock(scanner.mutex);
    scanner.refresh();
    const int width = parameters->width;
    const int height = parameters->height;
    // Whether the frame it got is the scanner's image.
    const std::vector<unsigned char> expected = Qeth::Test::Simulated::frame(width, height);
    // When raw holds width times height bytes equal to sample 0 of the scanner, the log says
    // "frame=scanner". Example: a 320x480 driver buffer must match all 153600 expected bytes.
    const bool frameMatches = raw != nullptr && std::memcmp(raw, expected.data(), expected.size()) == 0;
    scanner.record("ftrWSQ_FromRAWImage device=" + Qeth::Test::Simulated::hex(device) +
                   " width=" + std::to_string(width) + " height=" + std::to_string(height) +
                   " unused=" + std::to_string(parameters->unused) + " rawSize=" + std::to_string(parameters->rawSize) +
                   " reserved=" + std::to_string(parameters->reserved) +
                   " outputSize=" + std::to_string(parameters->outputSize) +
                   " bitrate=" + std::to_string(parameters->bitrate) + " frame=" + (frameMatches ? "scanner" : "other"));
    // The status defaults to 1, which means success. An injected 0 fails after the call has been
    // logged, leaving output and outputSize untouched.
    if (scanner.status("ftrWSQ_FromRAWImage", 1) == 0) return 0;
    const std::string image = Qeth::Test::Simulated::wsq(width, height, parameters->bitrate);
    std::memcpy(output, image.data(), image.size());
    // A reportedSize control lets tests announce more or fewer bytes than were written, to check
    // the driver's size limits.
    parameters->outputSize = static_cast<std::int32_t>(scanner.number("reportedSize", static_cast<long>(image.size())));
    return 1;
}
#endif
