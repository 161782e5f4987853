// The certificates and signatures of PKCS#11 tokens reached through module files that the browser
// names. It never asks for a PIN: a token is usable here when it needs no login or collects the
// PIN on its own protected authentication path.
#pragma once

#include "extension/certificate/Certificado.h"
#include "extension/managers/Pkcs11Module_v2.h"
#include "extension/host/RequestTypes.h"

#include <memory>
#include <string>
#include <vector>

namespace Qeth::Extension {

// A manager object lives for one operation; its modules are finalised and released with it.
class CertificateManager_pkcs11 {
public:
    explicit CertificateManager_pkcs11(std::vector<std::string> modulePaths);

    // Loads the configured modules in order, each file once; a path naming p11-kit's proxy module
    // stands for the modules that p11-kit registers, in p11-kit's order (ModuleRegistry.h). A
    // module that does not load is left out.
    void loadPkcs11Modules();

    // The end-entity certificates of every token of the modules that load, with keyId (the
    // object's CKA_ID in upper-case hexadecimal) and modulePath (the path as configured, or the
    // module's own path for one that p11-kit's proxy stands for) set.
    static std::vector<Certificado> listCertificates(std::vector<std::string> modulePaths);
    // Signs every input of every entry with the private key whose CKA_ID is keyId (hexadecimal)
    // on the first token whose certificates include that id (of the first module that has one,
    // for p11-kit's proxy).
    static void sign(std::string keyId, std::string modulePath, std::vector<SignatureItem>& entries, int inputType);

private:
    std::vector<std::string> modulePaths;
    std::vector<std::shared_ptr<Pkcs11Module>> modules;
};

}  // namespace Qeth::Extension
