// Whether an imported certificate's key really signs: one SHA-256 hash signed through the given
// road, checked with OpenSSL against the certificate's public key.
#pragma once

#include "BufferBytes.h"
#include "TestPki.h"

#include "extension/host/RequestTypes.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <functional>
#include <vector>

namespace Qeth::Test {

inline void expectSignsWithKeyOf(const Issued& certificate,
                                 const std::function<void(std::vector<Extension::SignatureItem>&)>& sign)
{
    const Bytes digest = digestOf(EVP_sha256(), Bytes{'a', 's', 's', 'i', 'n', 'a', 'r'});
    std::vector<Extension::SignatureItem> entries(1);
    entries[0].hashType = Extension::SHA256;
    entries[0].inputs.push_back(buffer(digest));
    sign(entries);
    ASSERT_EQ(entries[0].signatures.size(), 1u);
    EXPECT_TRUE(verifyRsaDigest(X509_get0_pubkey(certificate.certificate.get()), EVP_sha256(), digest,
                                bytesOf(entries[0].signatures[0])));
}

}  // namespace Qeth::Test
