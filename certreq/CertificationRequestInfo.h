#pragma once

#include <openssl/x509.h>

#include <memory>

namespace Qeth::CertReq {

class CertificationRequest;

// The OpenSSL request that carries the CertificationRequestInfo (version, subject, public key,
// extensionRequest) and, once the caller has signed it, the signature algorithm.
class CertificationRequestInfo {
public:
    CertificationRequestInfo();

    // Builds a new request from the request's subject, public key and alternative names,
    // replacing any earlier one; marks the request's info as prepared once it is complete.
    void prepareToEncode(CertificationRequest& request);

    // The request built last; null before the first build.
    X509_REQ* get() const { return request.get(); }

private:
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request;
};

}  // namespace Qeth::CertReq
