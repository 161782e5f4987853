#pragma once

#include "base/ByteBuffer.h"

#include <string>

namespace Qeth::Base {

// Bytes to text and back: upper-case hexadecimal without separators, and single-line standard
// Base64 with "=" padding.
class UtilConversor {
public:
    static std::string binToHex(const unsigned char* data, int length);
    static std::string binToHex(const ByteBuffer& data);
    static std::string binToBase64(const unsigned char* data, int length);
    static std::string binToBase64(const ByteBuffer& data);
    static ByteBuffer hexToBin(const std::string& text);
    static ByteBuffer base64ToBin(const std::string& text);
};

}  // namespace Qeth::Base
