/*
 * Maps complement names to their driver singletons and drives them for the fingerprint actions.
 * chooseComplement either takes the named driver directly or lists every loadable driver and takes
 * the first connected one. getFingerprint then runs a fixed order on it: scanner name, an optional
 * finger-on wait, the capture, the WSQ and optional BMP conversions, and an optional finger-off
 * check. installComplements downloads each requested file and its dependencies, gathering failures
 * as entries rather than stopping.
 */
#include "extension/fingerprint/FingerprintManager.h"

#include "extension/Complements.h"
#include "extension/host/ExtensionException.h"
#include "extension/Utilities.h"
#include "extension/fingerprint/ComplementSingletonFutronicFs88hv1.h"
#include "extension/fingerprint/ComplementSingletonHamsterDX.h"
#include "extension/fingerprint/ComplementSingletonSupremaBiominiv1.h"

#include <memory>

namespace Qeth::Extension {

namespace {
// Prefix for the function names carried by the errors raised here.
const std::string kManager = "Qeth::Extension::FingerprintManager::";

// The entry of a file that failed to install; the answer shows the failure's key and description.
ComplementInfo failedInstall(const std::string& complementName, const Base::QethException& error)
{
    // Only the name is filled in; scanner and serial stay empty and connected keeps its default.
    ComplementInfo failure(complementName, "", "");
    failure.error = std::make_shared<Base::QethException>(error);
    return failure;
}
}  // namespace

// Each match returns the driver's static instance, building it on first use; any other name raises
// unknown-name.
ComplementFingerprintInterface* FingerprintManager::getComplementFingerprintInstance(const std::string& name)
{
    if (name == Complements::FUTRONIC_FS88H.name)
        return &FutronicFs88h_v3_3_1014::ComplementSingletonFutronicFs88hv1::getInstance();
    if (name == Complements::SUPREMA_BIOMINI.name)
        return &SupremeBiomini_3_6::ComplementSingletonSupremaBiominiv1::getInstance();
    if (name == Complements::HAMSTER_DX.name) return &Hamster_DX::ComplementSingletonHamsterDX::getInstance();
    raise(Errors::FINGERPRINT_COMPLEMENT_UNKOWN_NAME, name, kManager + "getComplementFingerprintInstance", 32);
}

std::vector<ComplementInfo> FingerprintManager::listComplements()
{
    std::vector<ComplementInfo> complements;
    // Each failure is caught per name, so one driver that does not load or errs still lets the
    // rest be listed.
    for (const std::string& name : Complements::knownComplementNames) {
        try {
            ComplementFingerprintInterface* complement = getComplementFingerprintInstance(name);
            ComplementInfo info("", "", "");
            // The drivers take their scanner in getScannerName and isConnected; this order matters.
            info.complementName = complement->getComplementName();
            info.alias = complement->getAlias();
            info.scanner = complement->getScannerName();
            info.connected = complement->isConnected();
            info.serialNumber = complement->getSerialNumber();
            complements.push_back(std::move(info));
        } catch (...) {
            // A complement that does not load (not installed) or fails is left out.
        }
    }
    return complements;
}

ComplementFingerprintInterface* FingerprintManager::chooseComplement(const std::string& complementName,
                                                                     const std::string& function,
                                                                     int noneInstalledLine, int noneConnectedLine)
{
    // A specific name skips the listing and any connection check; an unknown name raises there.
    if (!isAnyComplement(complementName)) return getComplementFingerprintInstance(complementName);
    const std::vector<ComplementInfo> complements = listComplements();
    // An empty list means no driver loaded at all, which is reported as not installed rather than
    // as no scanner.
    if (complements.empty())
        raise(Errors::FINGERPRINT_COMPLEMENT_NOT_INSTALLED, "", kManager + function, noneInstalledLine);
    // The first connected entry wins, in the order of Complements::knownComplementNames.
    for (const ComplementInfo& complement : complements)
        if (complement.connected) return getComplementFingerprintInstance(complement.complementName);
    raise(Errors::FINGERPRINT_SCANNER_NOT_FOUND, "", kManager + function, noneConnectedLine);
}

FingerprintCapture FingerprintManager::getFingerprint(const std::string& complementName,
                                                      const FingerprintOptions& options, bool withBmp)
{
    FingerprintCapture capture;
    ComplementFingerprintInterface* complement = chooseComplement(complementName, "getFingerprint", 74, 77);
    capture.scanner = complement->getScannerName();
    // A finger-on time-out of 0 skips the wait; otherwise a finger not seen in time raises before
    // any capture starts.
    if (options.fingerOnTimeout != 0 && !complement->isFingerOn(options))
        raise(Errors::FINGERPRINT_FINGER_NOTDETECTED, "", kManager + "getFingerprint", 87);
    // The capture must come before both conversions, which read the image it leaves in the driver.
    complement->captureFingerprint(options);
    // Format 0 asks for WSQ and 1 for BMP, as the driver's getFingerprint reads them.
    capture.wsqImage = complement->getFingerprint(0, options);
    if (withBmp) capture.bmpImage = complement->getFingerprint(1, options);
    // A finger still on the scanner is reported, not raised.
    if (options.fingerOffTimeout != 0) capture.fingerOff = std::make_shared<bool>(complement->isFingerOff(options));
    return capture;
}

FingerStatus FingerprintManager::isFingerOn(const std::string& complementName, const FingerprintOptions& options)
{
    ComplementFingerprintInterface* complement = chooseComplement(complementName, "isFingerOn", 146, 149);
    FingerStatus status;
    status.value = complement->isFingerOn(options);
    status.scanner = complement->getScannerName();
    return status;
}

FingerStatus FingerprintManager::isFingerOff(const std::string& complementName, const FingerprintOptions& options)
{
    ComplementFingerprintInterface* complement = chooseComplement(complementName, "isFingerOff", 172, 175);
    FingerStatus status;
    status.value = complement->isFingerOff(options);
    status.scanner = complement->getScannerName();
    return status;
}

std::vector<ComplementInfo> FingerprintManager::installComplements(const std::vector<ComplementInfo>& requested)
{
    std::vector<ComplementInfo> failures;
    for (const ComplementInfo& complement : requested) {
        try {
            // A failing main file records one failure and skips that complement's dependencies.
            Utilities::downloadFileIfMissing(complement.url, complement.fileName);
        } catch (const Base::QethException& error) {
            failures.push_back(failedInstall(complement.complementName, error));
            continue;
        }
        // Each failing dependency adds its own entry under the complement's name, so one
        // complement may give several failures.
        for (const ComplementInfo& dependency : complement.dependencies) {
            try {
                Utilities::downloadFileIfMissing(dependency.url, dependency.fileName);
            } catch (const Base::QethException& error) {
                failures.push_back(failedInstall(complement.complementName, error));
            }
        }
    }
    return failures;
}

}  // namespace Qeth::Extension
