/*
 * Builds the DER of single subjectAltName entries, an e-mail item and an OID-typed item whose
 * value is wrapped as a PrintableString, using derTagged for every layer of tagging. An empty
 * result at any step raises an error instead of returning empty bytes.
 */
#include "certreq/AltNameItems.h"

#include "certreq/DerWriter.h"

#include "base/QethException.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <memory>

namespace Qeth::CertReq {

namespace {

// Every raise in this file passes this empty message pair.
const Base::MessagePair noMessage{"", ""};

}  // namespace

Base::ByteBuffer createAltNameEmailItem(const std::string& email)
{
    Base::ByteBuffer item = derTagged(0, 1, V_ASN1_CONTEXT_SPECIFIC, Base::ByteBuffer(email));
    if (item.size() < 1) Base::raise(noMessage, -1, "Qeth::CertReq::createAltNameEmailItem", 23);
    return item;
}

Base::ByteBuffer createAltNamePrintableStringItem(const std::string& value)
{
    Base::ByteBuffer printable = derTagged(0, V_ASN1_PRINTABLESTRING, V_ASN1_UNIVERSAL, Base::ByteBuffer(value));
    Base::ByteBuffer item = derTagged(1, 0, V_ASN1_CONTEXT_SPECIFIC, printable);
    if (printable.size() < 1 || item.size() < 1)
        Base::raise(noMessage, -1, "Qeth::CertReq::createAltNamePrintableStringItem", 32);
    return item;
}

Base::ByteBuffer createAltNameItem(const std::string& oid, const std::string& value)
{
    // Dotted form only: a short or long object name is no OID here.
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> object(OBJ_txt2obj(oid.c_str(), 1),
                                                                     &ASN1_OBJECT_free);
    // OBJ_txt2obj with its flag set to 1 accepts only the dotted numeric form, and i2d with a null
    // output only reports the encoded length.
    const int objectLength = object ? i2d_ASN1_OBJECT(object.get(), nullptr) : 0;
    if (objectLength < 1) Base::raise(noMessage, -1, "Qeth::CertReq::createAltNameItem", 42);

    // The buffer is sized first, then filled; i2d moves the cursor forward as it writes.
    Base::ByteBuffer content(static_cast<std::size_t>(objectLength));
    unsigned char* cursor = content.data();
    i2d_ASN1_OBJECT(object.get(), &cursor);
    // The wrapped value follows the OID inside the same content.
    content.append(createAltNamePrintableStringItem(value));

    Base::ByteBuffer item = derTagged(1, 0, V_ASN1_CONTEXT_SPECIFIC, content);
    if (item.size() < 1) Base::raise(noMessage, -1, "Qeth::CertReq::createAltNameItem", 50);
    return item;
}

}  // namespace Qeth::CertReq
