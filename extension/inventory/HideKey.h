// The response-signing key and the signature of signed results.
#pragma once

#include "base/ByteBuffer.h"

#include <cstddef>

namespace Qeth::Extension {

// The PEM text of the response-signing key, put together from the five key blocks of the build
// settings (the text laid out over them in order, up to the first zero byte).
Base::ByteBuffer responseSigningKey();

// RSA PKCS#1 v1.5 over the SHA-256 digest of the data, with the PEM private key. A key that is not
// a readable PEM private key raises "decode.private.key.error", a failed signature
// "sign.private.key.error".
Base::ByteBuffer signData(const Base::ByteBuffer& key, const unsigned char* data, std::size_t length);

}  // namespace Qeth::Extension
