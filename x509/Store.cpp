/*
 * Wraps an open CryptoAPI certificate store handle, closes it on destruction and caches shared
 * certificate wrappers that are enumerated on first use. Certificates are found by thumbprint and
 * can be added with or without key provider info. Export writes a password-protected PKCS#12 from
 * a temporary memory store holding either the certificate alone or its whole chain. Errors go
 * through Base::raise, and export throws them again with its own location.
 */
#include "x509/Store.h"

#include "base/QethException.h"
#include "x509/CertificateChainFactory.h"
#include "x509/StoreFactory.h"
#include "x509/X509Messages.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace Qeth::X509 {

namespace {
// Clears the wide copy of the export password however the export ends.
struct SecretWiper {
    std::vector<WCHAR>& secret;
    // Because this runs in the destructor, the password is wiped when an exception unwinds the
    // export as well as on a normal return.
    ~SecretWiper() { OPENSSL_cleanse(secret.data(), secret.size() * sizeof(WCHAR)); }
};
}  // namespace

Store::Store(HCERTSTORE handle) : handle(isHCertStoreValid(handle)) {}

Store::~Store()
{
    // This object's certificate references are dropped before the store is closed, so
    // CERT_CLOSE_STORE_CHECK_FLAG sees none of them as still held here.
    certificates.clear();
    CertCloseStore(handle, CERT_CLOSE_STORE_CHECK_FLAG);
}

HCERTSTORE Store::isHCertStoreValid(HCERTSTORE handle)
{
    if (handle == nullptr) Base::raise(Messages::STORE_NULL, -10501, "Qeth::X509::Store::isHCertStoreValid", 34);
    return handle;
}

const std::vector<std::shared_ptr<CertificateIcpBrasil>>& Store::getCertificates()
{
    // An empty cache triggers enumeration, so a store with no certificates is enumerated on every
    // call, and certificates added after the first enumeration are not seen.
    if (certificates.empty()) enumerateCertificates();
    return certificates;
}

void Store::enumerateCertificates()
{
    certificates.clear();
    PCCERT_CONTEXT context = nullptr;
    // CertEnumCertificatesInStore releases the context it is given, so each one is duplicated
    // before being wrapped, keeping a reference the loop does not free.
    while ((context = CertEnumCertificatesInStore(handle, context)) != nullptr)
        certificates.push_back(std::make_shared<CertificateIcpBrasil>(CertDuplicateCertificateContext(context)));
}

std::shared_ptr<CertificateIcpBrasil> Store::getCertificateByCertId(const std::string& certId)
{
    if (certificates.empty()) enumerateCertificates();
    std::string wanted = certId;
    // Thumbprints are upper-case hexadecimal, so the id is upper-cased first; "ab12" then matches
    // "AB12".
    std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const auto& certificate : certificates)
        if (certificate->getThumbprint() == wanted) return certificate;
    // Reaching this line means no cached certificate had a matching thumbprint; a certificate
    // whose thumbprint is "" is matched only by an empty id.
    Base::raise(Messages::CERTIFICATE_NULL, -10008, "Qeth::X509::Store::getCertificateByCertId", 60);
}

void Store::add(const std::shared_ptr<Certificate>& certificate, int addMode)
{
    if (!certificate) Base::raise(Messages::CERTIFICATE_NULL, -10008, "Qeth::X509::Store::add", 65);
    // Mode 0 always adds; any other value adds only when the certificate is newer than a copy
    // already present, and a refusal reports CRYPT_E_EXISTS.
    const DWORD mode = addMode == 0 ? CERT_STORE_ADD_ALWAYS : CERT_STORE_ADD_NEWER;
    if (!CertAddCertificateContextToStore(handle, certificate->getCertContext(), mode, nullptr)) {
        // A refused duplicate raises "certificate exists"; any other failure raises a different
        // key.
        if (static_cast<std::uint32_t>(GetLastError()) == static_cast<std::uint32_t>(CRYPT_E_EXISTS))
            Base::raise(Messages::CERTIFICATE_EXISTS, -10009, "Qeth::X509::Store::add", 69);
        Base::raise(Messages::REVOCATION_INFORMATION_ADD, -10010, "Qeth::X509::Store::add", 70);
    }
}

std::shared_ptr<CertificateIcpBrasil> Store::addWithKeyProvInfo(const std::shared_ptr<Certificate>& certificate,
                                                                const CRYPT_KEY_PROV_INFO& keyProvInfo)
{
    if (!certificate)
        Base::raise(Messages::CERTIFICATE_NULL, -10008, "Qeth::X509::Store::addWithKeyProvInfo", 78);
    // Duplicating adds a reference to the same context, so the key provider property set below is
    // also seen through the caller's certificate.
    auto bound = std::make_shared<CertificateIcpBrasil>(CertDuplicateCertificateContext(certificate->getCertContext()));
    CertSetCertificateContextProperty(bound->getCertContext(), CERT_KEY_PROV_INFO_PROP_ID,
                                      CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG, &keyProvInfo);
    add(bound, 0);
    return bound;
}

PfxExport Store::exportCertificate(const std::string& certId, const std::string& password, bool includeChain)
{
    try {
        // The password as UTF-16 with its terminating zero; an empty one stays an empty text.
        const int wideLength = MultiByteToWideChar(CP_ACP, 0, password.c_str(), -1, nullptr, 0);
        // At least one zeroed element is kept, so the buffer always holds a terminated wide text,
        // even when conversion fails.
        std::vector<WCHAR> widePassword(std::max(wideLength, 1), 0);
        const SecretWiper wiper{widePassword};
        if (wideLength > 0) MultiByteToWideChar(CP_ACP, 0, password.c_str(), -1, widePassword.data(), wideLength);

        const std::shared_ptr<Store> memory = StoreFactory::fromMemory();
        PfxExport result;
        const std::shared_ptr<CertificateIcpBrasil> certificate = getCertificateByCertId(certId);
        if (includeChain) {
            const auto chain = CertificateChainFactory::constructChain(certificate);
            // For a partial chain only the certificate itself is exported, and chainIncluded stays
            // false.
            if (chain->getTrustStatus().isPartialChain()) {
                memory->add(certificate, 1);
            } else {
                // Mode 1 adds only newer copies, so a certificate that appears twice in the chain
                // is not added a second time into the fresh store.
                for (const auto& element : chain->getElements()) memory->add(element->getCertificate(), 1);
                result.chainIncluded = true;
            }
        } else {
            memory->add(certificate, 1);
        }

        CRYPT_DATA_BLOB blob{};
        const DWORD flags = EXPORT_PRIVATE_KEYS | REPORT_NO_PRIVATE_KEY | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY;
        // The first call, with pbData null, only reports the needed size in cbData; the second
        // call fills the buffer sized from it.
        bool exported = PFXExportCertStoreEx(memory->getHandle(), &blob, widePassword.data(), nullptr, flags);
        if (exported) {
            result.pkcs12 = Base::ByteBuffer(blob.cbData);
            blob.pbData = result.pkcs12.data();
            exported = PFXExportCertStoreEx(memory->getHandle(), &blob, widePassword.data(), nullptr, flags);
            // The size from the second call may be smaller, so the buffer is trimmed to it.
            if (exported) result.pkcs12.resize(blob.cbData);
        }
        if (!exported)
            Base::raise(Messages::CERTIFICATE_EXPORT, -10106, "Qeth::X509::Store::exportCertificate", 120);
        return result;
    } catch (const Base::QethException& e) {
        throw Base::QethException(
            Base::ErrorLocation(Base::ErrorLocation::fileName(__FILE__), "Qeth::X509::Store::exportCertificate", 124),
            e.getKey(), e.getCode(), e.getDescription());
    }
}

}  // namespace Qeth::X509
