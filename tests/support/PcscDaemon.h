// A pcscd started by a test (in the foreground, as a child process) and, on request, a virtual
// ISO 7816 card in the first reader of the vpcd driver ("Virtual PCD 00 00"), made by vicc.
//
// Only one pcscd can run on a machine: register tests that use this with the CTest resource lock
// "pcscd" (set_tests_properties(... RESOURCE_LOCK pcscd)) so that they never run side by side.
//
//     PcscDaemon daemon;
//     std::string reason;
//     if (!daemon.start(reason)) GTEST_SKIP() << reason;
//     if (!daemon.insertCard(reason)) GTEST_SKIP() << reason;
#pragma once

#include <string>
#include <sys/types.h>

namespace Qeth::Test {

class PcscDaemon {
public:
    // The ATR of the card that insertCard puts into the first reader.
    static constexpr const char* cardAtrHex = "3B951381018073FF01000B";
    static constexpr const char* firstReader = "Virtual PCD 00 00";

    PcscDaemon() = default;
    ~PcscDaemon();
    PcscDaemon(const PcscDaemon&) = delete;
    PcscDaemon& operator=(const PcscDaemon&) = delete;

    // True when some pcscd answers on this machine (started by us or not).
    static bool serviceAnswers();

    // Starts pcscd and waits until it answers with its readers listed. False, with the reason, when
    // it cannot run here (not installed, another one already running, it did not come up).
    bool start(std::string& reason);
    // Starts vicc and waits until the first reader holds its card.
    bool insertCard(std::string& reason);
    void removeCard();
    void stop();

private:
    pid_t daemon = -1;
    pid_t card = -1;
    std::string pythonDirectory;
};

}  // namespace Qeth::Test
