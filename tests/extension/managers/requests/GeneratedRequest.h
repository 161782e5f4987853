// What the host's answers carry in hexadecimal: signatures, and the PEM certification request of a
// cert_req_generate, whose public key the tests' CA then certifies.
#pragma once

#include "TestPki.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace Qeth::Test {

inline Bytes fromHex(const std::string& text)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

// The public key of the request that an answer's "request" holds (PEM in hexadecimal); null when it
// holds none.
inline KeyPtr requestedKey(const std::string& hexPem)
{
    const Bytes pem = fromHex(hexPem);
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      BIO_free);
    const std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
        PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr), X509_REQ_free);
    return request == nullptr ? nullptr : publicKeyFromDer(publicKeyDer(X509_REQ_get0_pubkey(request.get())));
}

}  // namespace Qeth::Test
