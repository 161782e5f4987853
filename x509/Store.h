// A CryptoAPI certificate store with its certificate cache, lookup by thumbprint, adding and
// PKCS#12 export.
#pragma once

#include "base/ByteBuffer.h"
#include "platform/crypt32/WinCrypt.h"
#include "x509/CertificateIcpBrasil.h"

#include <memory>
#include <string>
#include <vector>

namespace Qeth::X509 {

// What Store::exportCertificate produces.
struct PfxExport {
    Base::ByteBuffer pkcs12;
    bool chainIncluded = false;
};

class Store {
public:
    // Takes over the handle; raises "store.null" for a null one.
    explicit Store(HCERTSTORE handle);
    virtual ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    static HCERTSTORE isHCertStoreValid(HCERTSTORE handle);
    HCERTSTORE getHandle() const { return handle; }

    // The cached list; filled on first use. Adding never updates it: call enumerateCertificates.
    const std::vector<std::shared_ptr<CertificateIcpBrasil>>& getCertificates();
    void enumerateCertificates();
    // The certificate whose SHA-1 thumbprint is certId (hexadecimal, either case); raises
    // "certificate.null" when there is none.
    std::shared_ptr<CertificateIcpBrasil> getCertificateByCertId(const std::string& certId);

    // addMode 0 adds always; any other value adds only when no equal or newer copy is there,
    // which otherwise raises "certificate.exists".
    void add(const std::shared_ptr<Certificate>& certificate, int addMode);
    // Binds the certificate to a key container, adds it always and returns the bound certificate.
    std::shared_ptr<CertificateIcpBrasil> addWithKeyProvInfo(const std::shared_ptr<Certificate>& certificate,
                                                             const CRYPT_KEY_PROV_INFO& keyProvInfo);

    // PKCS#12 of the certificate (with its private key where one is bound), with its chain when
    // asked for and complete.
    PfxExport exportCertificate(const std::string& certId, const std::string& password, bool includeChain);

private:
    HCERTSTORE handle;
    std::vector<std::shared_ptr<CertificateIcpBrasil>> certificates;
};

}  // namespace Qeth::X509
