#pragma once

#include "base/ByteBuffer.h"

#include <string>

namespace Qeth::CertReq {

// DER of single GeneralName items of a subjectAltName.

// rfc822Name: [1] IMPLICIT IA5String, the e-mail bytes as they are.
Base::ByteBuffer createAltNameEmailItem(const std::string& email);
// otherName: [0] { OBJECT IDENTIFIER of the dotted oid, [0] EXPLICIT PrintableString value }.
Base::ByteBuffer createAltNameItem(const std::string& oid, const std::string& value);
// [0] EXPLICIT PrintableString: the value of an otherName; the bytes are not checked.
Base::ByteBuffer createAltNamePrintableStringItem(const std::string& value);

}  // namespace Qeth::CertReq
