// The request records and enumerations that the host core and the managers share.
#pragma once

#include "base/ByteBuffer.h"

#include <string>
#include <vector>

namespace Qeth::Extension {

enum HashType : int { SHA1 = 0, SHA256 = 1, SHA512 = 2, MD5 = 3, UNSET = 4 };

namespace SignatureTypes {
enum SignatureType : int { SHA1 = 0, SHA256 = 1, SHA512 = 2 };
}
using SignatureType = SignatureTypes::SignatureType;

enum DataFormat : int { HEXADECIMAL = 0, BASE64 = 1 };

enum InputType : int { HASH = 0, RAW = 1 };

enum KeyLocation : int { DEFAULT = 0, TOKEN = 1 };

enum KeySpecifier : int { EXCHANGE = 1, SIGNATURE = 2 };

enum EncodeFormat : int { PEM = 0, DER = 1 };

enum ImageFormat : int { BMP = 0, WSQ = 1 };

// One entry of a sign request.
struct SignatureItem {
    std::string nonce;
    std::vector<Base::ByteBuffer> inputs;
    std::vector<Base::ByteBuffer> signatures;
    HashType hashType = UNSET;
};

struct SystemInfoFilter {
    std::string type;
    std::string value;
};

// One item of a "get_system_info" query: a component and the fields wanted of it.
struct SystemInfoQuery {
    std::string type;
    std::vector<std::string> values;
    std::vector<SystemInfoFilter> filters;
};

}  // namespace Qeth::Extension
