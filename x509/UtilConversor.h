// The certificate library's text conversions over CryptoAPI string decoding.
#pragma once

#include "base/ByteBuffer.h"

#include <string>

namespace Qeth::X509 {

class UtilConversor {
public:
    // Base64, bare or inside PEM armour (BEGIN/END lines), to bytes.
    static Base::ByteBuffer base64WithOrWithoutX509CertificateHeaderToBinary(const Base::ByteBuffer& text);
    // Two upper-case hexadecimal digits per byte, no separators; "" for no bytes.
    static std::string binaryToHex(const Base::ByteBuffer& data);
    static Base::ByteBuffer hexToBinary(const Base::ByteBuffer& text);
};

}  // namespace Qeth::X509
