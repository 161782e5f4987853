/*
 * Writes one DER element: OpenSSL sizes the header plus content, ASN1_put_object writes the
 * header, and the content is copied after it.
 */
#include "certreq/DerWriter.h"

#include <openssl/asn1.h>

#include <climits>
#include <cstring>

namespace Qeth::CertReq {

Base::ByteBuffer derTagged(int constructed, int tag, int tagClass, const Base::ByteBuffer& content)
{
    if (content.size() > static_cast<std::size_t>(INT_MAX)) return Base::ByteBuffer();
    const int length = static_cast<int>(content.size());
    // 300 content bytes need a 4-byte header, giving 304; sizes that cannot be encoded give a
    // value below 1.
    const int total = ASN1_object_size(constructed, length, tag);
    if (total < 1) return Base::ByteBuffer();

    Base::ByteBuffer element(static_cast<std::size_t>(total));
    unsigned char* cursor = element.data();
    ASN1_put_object(&cursor, constructed, length, tag, tagClass);
    if (length > 0) std::memcpy(cursor, content.data(), content.size());
    return element;
}

}  // namespace Qeth::CertReq
