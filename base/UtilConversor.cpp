#include "base/UtilConversor.h"

#include "base/BaseMessages.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/HexBinaryDecoder.h>
#include <Poco/HexBinaryEncoder.h>

#include <iterator>
#include <sstream>
#include <vector>

namespace Qeth::Base {

namespace {
// Every byte the decoder yields. Reading the stream buffer directly lets the decoder's
// data-format exception reach the caller instead of only setting a stream state.
std::vector<unsigned char> drain(std::istream& decoder)
{
    std::vector<unsigned char> bytes;
    for (std::istreambuf_iterator<char> it(decoder.rdbuf()), end; it != end; ++it)
        bytes.push_back(static_cast<unsigned char>(*it));
    return bytes;
}
}  // namespace

std::string UtilConversor::binToHex(const unsigned char* data, int length)
{
    if (data == nullptr || length == 0)
        raise(Messages::FILE_DATA_NULL, -10304, "Qeth::Base::UtilConversor::binToHex", 43);
    std::ostringstream out;
    Poco::HexBinaryEncoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder.rdbuf()->setUppercase(true);
    encoder.write(reinterpret_cast<const char*>(data), length);
    encoder.close();
    if (encoder.bad()) raise(Messages::FILE_CONVERT, -10307, "Qeth::Base::UtilConversor::binToHex", 53);
    return out.str();
}

std::string UtilConversor::binToHex(const ByteBuffer& data)
{
    return binToHex(data.data(), static_cast<int>(data.size()));
}

std::string UtilConversor::binToBase64(const unsigned char* data, int length)
{
    if (data == nullptr || length == 0)
        raise(Messages::FILE_DATA_NULL, -10304, "Qeth::Base::UtilConversor::binToBase64", 66);
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder.write(reinterpret_cast<const char*>(data), length);
    if (encoder.bad()) raise(Messages::FILE_CONVERT, -10307, "Qeth::Base::UtilConversor::binToBase64", 86);
    encoder.close();
    return out.str();
}

std::string UtilConversor::binToBase64(const ByteBuffer& data)
{
    return binToBase64(data.data(), static_cast<int>(data.size()));
}

ByteBuffer UtilConversor::hexToBin(const std::string& text)
{
    if (text.empty()) raise(Messages::FILE_DATA_NULL, -10304, "Qeth::Base::UtilConversor::hexToBin", 100);
    ByteBuffer result;
    std::istringstream in(text);
    Poco::HexBinaryDecoder decoder(in);
    if (decoder.fail() || decoder.bad())
        raise(Messages::FILE_CONVERT, -10307, "Qeth::Base::UtilConversor::hexToBin", 108);
    try {
        result = ByteBuffer(drain(decoder));
    } catch (const std::exception&) {
        raise(Messages::FILE_CONVERT, -10307, "Qeth::Base::UtilConversor::hexToBin", 117);
    }
    return result;
}

ByteBuffer UtilConversor::base64ToBin(const std::string& text)
{
    if (text.empty()) raise(Messages::FILE_DATA_NULL, -10304, "Qeth::Base::UtilConversor::base64ToBin", 130);
    ByteBuffer result;
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    if (decoder.bad()) raise(Messages::FILE_CONVERT, -10307, "Qeth::Base::UtilConversor::base64ToBin", 139);
    try {
        result = ByteBuffer(drain(decoder));
    } catch (const std::exception&) {
        raise(Messages::FILE_CONVERT, -10307, "Qeth::Base::UtilConversor::base64ToBin", 148);
    }
    return result;
}

}  // namespace Qeth::Base
