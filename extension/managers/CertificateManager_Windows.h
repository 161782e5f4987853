// The certificate manager over the platform's certificate stores and cryptographic providers:
// listing, PKCS#12 export, smart-card readers and signing; key pairs with their certificate
// requests; import of issued certificates with their chains.
#pragma once

#include "base/ByteBuffer.h"
#include "extension/certificate/Certificado.h"
#include "extension/host/RequestTypes.h"
#include "x509/UtilCrypt.h"

#include <array>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Qeth::CertReq {
class CertificationRequest;
}

namespace Qeth::Extension {

// Every operation is static; the class holds no state.
class CertificateManager {
public:
    // Listing, export, readers and signing.
    static std::shared_ptr<std::list<Certificado>> listCertificates();
    static Base::ByteBuffer exportStoreCertificate(std::string certId, std::string password, bool& includeChain);
    static std::vector<X509::SmartCardReaderInfo> listReaders();
    static void signWithCertificate(std::string certId, std::vector<SignatureItem>& entries, int inputType);
    static void signWithKeyInfo(std::string keyId, int inputType, std::string readerName, std::string provider,
                                int keyLocation, std::vector<SignatureItem>& entries, int keySpec);
    static X509::HCryptProvPtr findPrivateKey(std::string keyId, std::string readerName, std::string provider,
                                              int keyLocation, int keySpec);

    // Key pairs and certificate requests.

    // A new RSA key pair named by a fresh GUID (keyId): on the DXSafe token when the reader name
    // holds "dexon", otherwise in a key container of the default provider (DEFAULT) or of the
    // reader's CSP (TOKEN). The request receives the public key, the signature algorithm and its
    // signature made with the new key; keySpec may be replaced by what the reader's CSP answers.
    static void requestCertificate(int keyFlags, int location, int keyBits, const std::string& readerName,
                                   const std::string& provider,
                                   const std::shared_ptr<CertReq::CertificationRequest>& request,
                                   int signatureType, int hashType, std::string& keyId, int& keySpec);

    // Import of issued certificates.

    // Joins the issued certificate (DER) to the key pair keyId and installs its chain (DER, in
    // order): on the DXSafe token, or in the user's "MY" store bound to the key container (and,
    // for a reader, onto the card). Answers the certificate's SHA-1.
    static Base::ByteBuffer certRequestImport(const Base::ByteBuffer& certificate,
                                              const std::list<Base::ByteBuffer>& chain, const std::string& keyId,
                                              const std::string& readerName, const std::string& provider,
                                              int location, int keySpec);
};

// One row of the PKCS#11 module table: a pattern (ECMAScript, matched case-insensitively anywhere
// in a reader name) and the module files to try, for a native and for a WOW64 process.
struct Pkcs11ModuleEntry {
    std::string pattern;
    std::vector<std::string> nativePaths;
    std::vector<std::string> wow64Paths;
};

// The rows are searched in order.
extern const std::array<Pkcs11ModuleEntry, 8> pkcs11ModuleTable;

// The first file, of the first row matching the reader name, that opens for reading; a row whose
// files are all missing gives way to the next rows.
bool findPkcs11ModulePath(std::string& path, const std::string& readerName);

// The CA certificates of a chain into the user's "CA" store and the self-issued ones into "Root";
// end entities are skipped. A certificate that cannot be added is dropped; one the chain lists again
// is added (and a root confirmed) once. Never fails.
void installChainInStores(const std::vector<Certificado>& chain);

// The chain onto the token of the reader's card, through the module table and a login without a
// PIN. Answers whether it was written; failures are logged, never raised.
bool ImportCertChainIntoToken(const std::vector<Certificado>& chain, const std::string& readerName);

// Signs every input of every entry with the provider's key, filling the entries' signatures.
void signAllEntries(std::vector<SignatureItem>& entries, int inputType, X509::HCryptProvPtr provider);

}  // namespace Qeth::Extension
