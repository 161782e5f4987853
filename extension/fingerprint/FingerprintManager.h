// Drives the fingerprint complements: chooses one by name or by connection, runs capture and
// finger detection on it, lists the complements whose libraries load, and installs their files.
#pragma once

#include "extension/fingerprint/ComplementFingerprintInterface.h"

#include <string>
#include <vector>

namespace Qeth::Extension {

class FingerprintManager {
public:
    // "", "any" and "compatible" stand for every complement (or for automatic choice).
    static bool isAnyComplement(const std::string& name)
    {
        return name.empty() || name == "any" || name == "compatible";
    }
    // The process-wide instance of the complement with that id; never deleted by the caller.
    static ComplementFingerprintInterface* getComplementFingerprintInstance(const std::string& name);
    // The complements that load, in the order of Complements::knownComplementNames; never raises.
    static std::vector<ComplementInfo> listComplements();

    static FingerprintCapture getFingerprint(const std::string& complementName, const FingerprintOptions& options,
                                             bool withBmp);
    static FingerStatus isFingerOn(const std::string& complementName, const FingerprintOptions& options);
    static FingerStatus isFingerOff(const std::string& complementName, const FingerprintOptions& options);

    // Downloads the missing files of the requested complements into the current directory; one
    // entry (with its error) per file that failed, empty when all went well.
    static std::vector<ComplementInfo> installComplements(const std::vector<ComplementInfo>& requested);

private:
    // The named complement, or else the first connected one of the list; the raises name the
    // calling operation and its lines.
    static ComplementFingerprintInterface* chooseComplement(const std::string& complementName,
                                                            const std::string& function, int noneInstalledLine,
                                                            int noneConnectedLine);
};

}  // namespace Qeth::Extension
