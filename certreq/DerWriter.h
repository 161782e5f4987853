#pragma once

#include "base/ByteBuffer.h"

namespace Qeth::CertReq {

// One DER element: identifier and length octets for the tag and class given, then the content
// copied verbatim. Empty when the content is too long for an ASN.1 length of this library.
Base::ByteBuffer derTagged(int constructed, int tag, int tagClass, const Base::ByteBuffer& content);

}  // namespace Qeth::CertReq
