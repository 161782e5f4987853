// The certificate manager over the platform's certificate stores and cryptographic providers:
// listing, PKCS#12 export, smart-card readers and signing; key pairs with their certificate
// requests; import of issued certificates with their chains.
#pragma once

#include "base/ByteBuffer.h"
#include "extension/Certificado.h"
#include "extension/RequestTypes.h"
#include "x509/UtilCrypt.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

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

    // Import of issued certificates.
};

// Signs every input of every entry with the provider's key, filling the entries' signatures.
void signAllEntries(std::vector<SignatureItem>& entries, int inputType, X509::HCryptProvPtr provider);

}  // namespace Qeth::Extension
