/*
 * Decodes encoded certificate bytes into a CryptoAPI certificate context and wraps it in a
 * CertificateIcpBrasil; empty input and undecodable input raise different errors.
 */
#include "x509/CertificateFactory.h"

#include "x509/X509Messages.h"

namespace Qeth::X509 {

std::shared_ptr<CertificateIcpBrasil> CertificateFactory::createCertificateIcpBrasilFromData(
    const Base::ByteBuffer& bytes)
{
    if (bytes.empty())
        Base::raise(Messages::FILE_DATA_NULL, -10304,
                    "Qeth::X509::CertificateFactory::createCertificateIcpBrasilFromData", 11);
    // Without the no-copy flag, the context keeps its own copy of the encoded bytes, so `bytes`
    // may be freed once this returns.
    const void* context = CertCreateContext(CERT_STORE_CERTIFICATE_CONTEXT, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                            bytes.data(), static_cast<DWORD>(bytes.size()), 0, nullptr);
    if (context == nullptr)
        Base::raise(Messages::CERTIFICATE_NULL, -10008,
                    "Qeth::X509::CertificateFactory::createCertificateIcpBrasilFromData", 16);
    // The new context's only reference passes to the certificate, which frees it.
    return std::make_shared<CertificateIcpBrasil>(static_cast<PCCERT_CONTEXT>(context));
}

}  // namespace Qeth::X509
