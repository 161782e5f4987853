/*
 * Converts Base64 or hexadecimal text to bytes through CryptoAPI's string decoding, and bytes to
 * hexadecimal text.
 */
#include "x509/UtilConversor.h"

#include "base/UtilConversor.h"
#include "platform/crypt32/WinCrypt.h"
#include "x509/UtilCrypt.h"
#include "x509/X509Messages.h"

namespace Qeth::X509 {

Base::ByteBuffer UtilConversor::base64WithOrWithoutX509CertificateHeaderToBinary(const Base::ByteBuffer& text)
{
    // Checked here as well as in cryptStringToBinary, which raises the same message for empty
    // input.
    if (text.empty())
        Base::raise(Messages::FILE_DATA_NULL, -10304,
                    "Qeth::X509::UtilConversor::base64WithOrWithoutX509CertificateHeaderToBinary", 13);
    return UtilCrypt::cryptStringToBinary(text, CRYPT_STRING_BASE64_ANY);
}

std::string UtilConversor::binaryToHex(const Base::ByteBuffer& data)
{
    return data.empty() ? std::string() : Base::UtilConversor::binToHex(data);
}

Base::ByteBuffer UtilConversor::hexToBinary(const Base::ByteBuffer& text)
{
    // Empty text is refused by cryptStringToBinary with FILE_DATA_NULL.
    return UtilCrypt::cryptStringToBinary(text, CRYPT_STRING_HEX_ANY);
}

}  // namespace Qeth::X509
