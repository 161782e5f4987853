#pragma once

#include "certreq/CertificationRequestInfo.h"

#include "base/ByteBuffer.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Qeth::CertReq {

// The distinguished name of a request. Empty texts are left out, except organisational units,
// which are all written in list order.
struct Subject {
    std::string CN;
    std::string O;
    std::string L;
    std::string ST;
    std::string C;
    std::vector<std::string> OU;
};

// One subjectAltName extension: an rfc822Name (when the e-mail is not empty), then one otherName
// per (dotted OID, value) pair.
struct AltNameGroup {
    std::string email;
    std::vector<std::pair<std::string, std::string>> otherNames;
};

// A PKCS#10 request for a key held elsewhere: fill it, sign encodeCertificationRequestInfo()
// with the key (RSA PKCS#1 v1.5 over the digest of signatureAlgorithm), store the signature,
// then take the whole request with encodeDer() or encodePem(). The info is built once: changes
// after the first encoding do not reach it.
class CertificationRequest {
public:
    CertificationRequest();

    // DER of the CertificationRequestInfo: the bytes to sign.
    Base::ByteBuffer encodeCertificationRequestInfo();
    // Builds the info when needed and sets the signature algorithm.
    void prepareToEncode();
    Base::ByteBuffer encodeDer();
    // PEM text with the label CERTIFICATE REQUEST.
    Base::ByteBuffer encodePem();

    Subject subject;
    Base::ByteBuffer publicKey;  // DER SubjectPublicKeyInfo
    std::vector<AltNameGroup> altNameGroups;
    int signatureAlgorithm = 1;  // 0 SHA-1, 1 SHA-256, 2 SHA-512, with RSA
    Base::ByteBuffer signature;  // most significant byte first
    bool infoPrepared = false;
    bool signaturePrepared = false;
    std::shared_ptr<CertificationRequestInfo> info;

private:
    void prepareSignedRequest();
};

}  // namespace Qeth::CertReq
