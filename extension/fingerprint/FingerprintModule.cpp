// The fingerprint module's entry: capture, finger detection, the complements and their downloads.
#include "extension/host/HostModules.h"

#include "extension/host/RequestHandler.h"
#include "extension/fingerprint/FingerprintManager.h"

namespace Qeth::Extension {

namespace {

// Each action forwards to the request's own handler; only installation calls the manager directly
// and has the request format its failures.
class Fingerprint final : public FingerprintModule {
public:
    Json::Value getFingerprint(RequestHandler& request) const override { return request.getFingerprintAction(); }
    Json::Value listInstalledComplements(RequestHandler& request) const override
    {
        return request.listInstalledComplements();
    }
    Json::Value installComplements(RequestHandler& request) const override
    {
        return request.buildInstallResponse(FingerprintManager::installComplements(request.complements));
    }
    Json::Value listSupportedComplements(RequestHandler& request) const override
    {
        return request.listSupportedComplements();
    }
    Json::Value isFingerOn(RequestHandler& request) const override { return request.isFingerOnAction(); }
    Json::Value isFingerOff(RequestHandler& request) const override { return request.isFingerOffAction(); }
};

}  // namespace

}  // namespace Qeth::Extension

// OpenSSL set-up runs on every call, while the module object is built once and its address stays
// valid for the process's life.
const Qeth::Extension::FingerprintModule* qeth_fingerprint_module()
{
    Qeth::Extension::initialiseOpenSsl();
    static const Qeth::Extension::Fingerprint module;
    return &module;
}
