// Makes certificates from DER bytes.
#pragma once

#include "base/ByteBuffer.h"
#include "x509/CertificateIcpBrasil.h"

#include <memory>

namespace Qeth::X509 {

class CertificateFactory {
public:
    // Raises "file.dataNull" for no bytes and "certificate.null" for bytes that are no certificate.
    static std::shared_ptr<CertificateIcpBrasil> createCertificateIcpBrasilFromData(const Base::ByteBuffer& bytes);
};

}  // namespace Qeth::X509
