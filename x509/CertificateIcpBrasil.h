// The certificate type that the factory, the stores and the chains create.
#pragma once

#include "x509/Certificate.h"

namespace Qeth::X509 {

class CertificateIcpBrasil : public Certificate {
public:
    using Certificate::Certificate;
};

}  // namespace Qeth::X509
