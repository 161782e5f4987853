// The subsystems that the host loads on first use. The core (entry, framing, request reading,
// dispatch, error and version answers) reaches each subsystem through one interface; the
// executable finds the subsystem in a module beside it, a build that links the subsystems in
// (the tests) finds it linked.
#pragma once

#include "base/ByteBuffer.h"
#include "extension/host/RequestTypes.h"

#include <json/json.h>

#include <list>
#include <memory>
#include <string>

namespace Qeth::CertReq {
class CertificationRequest;
}

namespace Qeth::Extension {

class RequestHandler;

// The certificate record and verifier, the managers of the store and of tokens (OpenSSL, PC/SC,
// PKCS#11, the PIN prompt) and their actions.
class CertificateModule {
public:
    // The readers' conversions of sign, export and request values.
    virtual Base::ByteBuffer decodeSignValue(DataFormat format, const std::string& text) const = 0;
    virtual Base::ByteBuffer decode(DataFormat format, const std::string& text) const = 0;
    // The certification authorities of a PKCS#7, as DER.
    virtual std::list<Base::ByteBuffer> authoritiesOfPkcs7(const Base::ByteBuffer& pkcs7) const = 0;
    virtual std::shared_ptr<CertReq::CertificationRequest> newCertificationRequest() const = 0;

    virtual Json::Value sign(RequestHandler& request) const = 0;
    virtual Json::Value listCertificates(RequestHandler& request) const = 0;
    virtual Json::Value certReqGenerate(RequestHandler& request) const = 0;
    virtual Json::Value certReqImport(RequestHandler& request) const = 0;
    virtual Json::Value exportCertificate(RequestHandler& request) const = 0;
    virtual Json::Value listReaders(RequestHandler& request) const = 0;

protected:
    ~CertificateModule() = default;
};

// The system inventory with its signed answer.
class InventoryModule {
public:
    virtual Json::Value getSystemInfo(RequestHandler& request) const = 0;

protected:
    ~InventoryModule() = default;
};

// Fingerprint capture, the complements and their downloads (Poco Net and HTTPS).
class FingerprintModule {
public:
    virtual Json::Value getFingerprint(RequestHandler& request) const = 0;
    virtual Json::Value listInstalledComplements(RequestHandler& request) const = 0;
    virtual Json::Value installComplements(RequestHandler& request) const = 0;
    virtual Json::Value listSupportedComplements(RequestHandler& request) const = 0;
    virtual Json::Value isFingerOn(RequestHandler& request) const = 0;
    virtual Json::Value isFingerOff(RequestHandler& request) const = 0;

protected:
    ~FingerprintModule() = default;
};

// Each loads its module on first use; a module that is missing or does not load raises
// "extension.not_expected" naming it.
const CertificateModule& certificateModule();
const InventoryModule& inventoryModule();
const FingerprintModule& fingerprintModule();

// Runs OpenSSL's initialisation once per process; every module calls it before it uses OpenSSL.
void initialiseOpenSsl();

}  // namespace Qeth::Extension

// The modules' entry points, one per module.
extern "C" {
const Qeth::Extension::CertificateModule* qeth_certificate_module();
const Qeth::Extension::InventoryModule* qeth_inventory_module();
const Qeth::Extension::FingerprintModule* qeth_fingerprint_module();
}
