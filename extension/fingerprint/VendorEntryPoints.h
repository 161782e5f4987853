// What the scanner drivers share in their dealings with a vendor library: looking up its entry
// points, and the pause between two finger tests of a polling wait with the poll that makes them.
#pragma once

#include "extension/host/ExtensionException.h"
#include "platform/kernel32/WinLibrary.h"

#include <atomic>
#include <chrono>
#include <source_location>
#include <string>
#include <thread>

namespace Qeth::Extension {

// The entry point `name` of a loaded vendor library as a function of type Function. A missing one
// raises fingerprint.scanner.handle.invalid with its name, at the driver's function and line.
template <typename Function>
Function vendorEntryPoint(HMODULE library, const char* name, const std::string& function, int line,
                          std::source_location site = std::source_location::current())
{
    const FARPROC address = GetProcAddress(library, name);
    if (address == nullptr) raise(Errors::FINGERPRINT_SCANNER_HANDLE_INVALID, name, function, line, site);
    return reinterpret_cast<Function>(address);
}

// The pause of every round of a finger poll.
inline void pauseBetweenFingerTests() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// The body of a finger poll: tests for a finger (`fingerOn` asks the library, and raises when it
// fails), pauses, and ends once the finger's presence is `wanted` or stop is set. Answers whether
// the finger was on at the last test.
template <typename FingerTest>
bool pollFinger(const FingerTest& fingerOn, bool wanted, const std::atomic<bool>& stop)
{
    for (;;) {
        const bool present = fingerOn();
        pauseBetweenFingerTests();
        if (present == wanted || stop) return present;
    }
}

}  // namespace Qeth::Extension
