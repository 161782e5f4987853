// What every fingerprint complement (a scanner model with its downloaded vendor libraries) offers,
// the holder of one loaded vendor library, the records that pass between the host and the
// complements, and the polling wait that finger detection runs on a second thread.
#pragma once

#include "base/ByteBuffer.h"
#include "base/QethException.h"
#include "platform/kernel32/WinLibrary.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Qeth::Extension {

// The options of one request.
struct FingerprintOptions {
    int captureTimeout = 6;      // seconds
    float wsqBitrate = 2.25f;    // WSQ compression bit rate for the vendor converter
    int fingerOnTimeout = 0;     // seconds; in a capture, 0 skips the check before it
    int fingerOffTimeout = 0;    // seconds; in a capture, 0 skips the check after it
};

// One complement as listed, or one file as installed (install records and their failures).
struct ComplementInfo {
    ComplementInfo(std::string complementName, std::string url, std::string fileName)
        : complementName(std::move(complementName)), fileName(std::move(fileName)), url(std::move(url))
    {
    }

    std::string complementName;
    std::string fileName;
    std::string alias;
    std::string scanner;
    std::string serialNumber;
    bool connected = false;
    std::string url;
    std::shared_ptr<Base::QethException> error;
    std::vector<ComplementInfo> dependencies;
};

// The result of a capture.
struct FingerprintCapture {
    int score = 2;
    std::string scanner;
    Base::ByteBuffer wsqImage;
    Base::ByteBuffer bmpImage;
    std::shared_ptr<bool> fingerOff;  // null unless the check after the capture ran
};

// The result of finger detection.
struct FingerStatus {
    bool value = false;
    std::string scanner;
};

// A scanner driver; one instance per complement and process.
class ComplementFingerprintInterface {
public:
    virtual ~ComplementFingerprintInterface() = default;
    virtual const std::string& getComplementName() = 0;
    virtual std::string getAlias() = 0;
    virtual std::string getScannerName() = 0;
    virtual std::string getSerialNumber() = 0;
    virtual void captureFingerprint(const FingerprintOptions& options) = 0;
    // The last captured image as WSQ (format 0) or as a BMP file (format 1); empty for any other.
    virtual Base::ByteBuffer getFingerprint(const int& format, const FingerprintOptions& options) = 0;
    virtual bool isConnected() = 0;
    virtual bool isFingerOn(const FingerprintOptions& options) = 0;
    virtual bool isFingerOff(const FingerprintOptions& options) = 0;
};

// One loaded vendor library, found by the platform's library search; freed with its last holder.
// A library that does not load logs "LoadLibrary Error: <code>" and raises
// fingerprint.complement.not.installed with the path.
class CustomLoadLibrary {
public:
    explicit CustomLoadLibrary(const std::string& path);
    virtual ~CustomLoadLibrary();

    HMODULE getModule() const { return module; }

private:
    HMODULE module = nullptr;
    std::shared_ptr<HINSTANCE__> owner;
};

// The time-out that a vendor's capture call takes, in milliseconds: captureTimeout seconds (1 for 0,
// and for a negative value, which no library could take), counted in 64 bits and kept within the
// longest wait a 32-bit signed time-out expresses, so a huge request waits long instead of
// wrapping round to a time-out at once.
std::int32_t captureMilliseconds(int captureTimeout);

// The polling wait: starts poll at once on another thread, waits for it at most timeoutSeconds
// (0 or less: not at all), sets the stop flag (always, or only when the wait timed out), then
// takes the task's result on this thread; a raise inside the task comes out here. The poll body
// asks the vendor library, pauses 100 ms, and ends when its condition holds or stop is set.
bool pollingWait(const std::function<bool(const std::atomic<bool>& stop)>& poll, std::int64_t timeoutSeconds,
                 bool stopOnlyOnTimeout);

}  // namespace Qeth::Extension
