/*
 * Parses a DER-encoded X.509 certificate just far enough to find the issuer and subject names, the
 * public key bits and each extension's value, and records them as spans into the caller's buffer.
 * readCertificateLayout is the entry point and hands the buffer to walk, which steps through the
 * certificate's fields in order with Elements cursors. walk calls readExtensions for the
 * extensions list. Any OpenSSL errors raised while parsing are discarded before returning.
 */
#include "platform/crypt32/CertificateLayout.h"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <cstring>

namespace Qeth::Platform::Cert {

const unsigned char* Span::ifEqual(const unsigned char* bytes, std::size_t length) const
{
    // A zero length matches any non-null data without comparing bytes.
    if (data == nullptr || size != length || (length != 0 && std::memcmp(data, bytes, length) != 0)) return nullptr;
    return data;
}

namespace {

// One element after another inside a span.
struct Elements {
    const unsigned char* at;
    const unsigned char* end;

    explicit Elements(const Span& span) : at(span.data), end(span.data + span.size) {}

    // The next element: its tag and class, the element whole and its contents. False at the end, on
    // a malformed header and on an indefinite length.
    bool next(int& tag, int& objectClass, Span& whole, Span& contents)
    {
        if (at >= end) return false;
        const unsigned char* cursor = at;
        long length = 0;
        const int flags = ASN1_get_object(&cursor, &length, &tag, &objectClass, end - at);
        if ((flags & 0x80) != 0 || (flags & 0x01) != 0) return false;
        contents = {cursor, static_cast<std::size_t>(length)};
        // The whole element spans the header plus its contents, so it can be taken as the
        // element's complete DER encoding.
        whole = {at, static_cast<std::size_t>(cursor + length - at)};
        at = cursor + length;
        return true;
    }

    // The next element's contents when it has this universal tag.
    bool next(int wantedTag, Span& contents, Span* whole = nullptr)
    {
        int tag = 0;
        int objectClass = 0;
        Span all;
        if (!next(tag, objectClass, all, contents) || objectClass != V_ASN1_UNIVERSAL || tag != wantedTag) return false;
        if (whole != nullptr) *whole = all;
        return true;
    }
};

// Each extension is an OID, an optional critical BOOLEAN, then an OCTET STRING, and only that
// string's contents are appended. On failure, earlier values stay appended.
bool readExtensions(const Span& list, std::vector<Span>& values)
{
    Elements extensions(list);
    Span extension;
    while (extensions.next(V_ASN1_SEQUENCE, extension)) {
        Elements fields(extension);
        Span field;
        if (!fields.next(V_ASN1_OBJECT, field)) return false;
        int tag = 0;
        int objectClass = 0;
        Span whole;
        if (!fields.next(tag, objectClass, whole, field) || objectClass != V_ASN1_UNIVERSAL) return false;
        if (tag == V_ASN1_BOOLEAN && !fields.next(V_ASN1_OCTET_STRING, field)) return false;
        if (tag != V_ASN1_BOOLEAN && tag != V_ASN1_OCTET_STRING) return false;
        values.push_back(field);
    }
    // The loop also stops at the first element that is not a SEQUENCE, so this check turns
    // leftover bytes into a failure.
    return extensions.at == extensions.end;
}

bool walk(const unsigned char* der, std::size_t length, CertificateLayout& layout)
{
    Span certificate;
    Span tbs;
    Span field;
    if (!Elements({der, length}).next(V_ASN1_SEQUENCE, certificate) || !Elements(certificate).next(V_ASN1_SEQUENCE, tbs))
        return false;
    Elements fields(tbs);
    int tag = 0;
    int objectClass = 0;
    Span whole;
    // [0] version when present, then the serial number.
    if (!fields.next(tag, objectClass, whole, field)) return false;
    const bool serialRead = objectClass == V_ASN1_UNIVERSAL && tag == V_ASN1_INTEGER;
    const bool versionRead = objectClass == V_ASN1_CONTEXT_SPECIFIC && tag == 0;
    // The first element is either the serial itself or the [0] version, which must then be
    // followed by the serial INTEGER.
    if (!serialRead && !(versionRead && fields.next(V_ASN1_INTEGER, field))) return false;
    // The elements are read in this order: signature algorithm, issuer, validity, subject. Issuer
    // and subject keep their whole encoding, header included.
    if (!fields.next(V_ASN1_SEQUENCE, field) || !fields.next(V_ASN1_SEQUENCE, field, &layout.issuer) ||
        !fields.next(V_ASN1_SEQUENCE, field) || !fields.next(V_ASN1_SEQUENCE, field, &layout.subject))
        return false;
    Span publicKeyInfo;
    Span bits;
    if (!fields.next(V_ASN1_SEQUENCE, publicKeyInfo)) return false;
    Elements keyFields(publicKeyInfo);
    if (!keyFields.next(V_ASN1_SEQUENCE, field) || !keyFields.next(V_ASN1_BIT_STRING, bits) || bits.size == 0) return false;
    // The first content byte of a BIT STRING counts unused bits, so it is skipped; contents of
    // 0x00 followed by 65 bytes give a 65-byte key.
    layout.publicKey = {bits.data + 1, bits.size - 1};
    // [1] issuerUniqueID, [2] subjectUniqueID, [3] extensions.
    while (fields.next(tag, objectClass, whole, field)) {
        if (objectClass != V_ASN1_CONTEXT_SPECIFIC) return false;
        // The unique IDs are stepped over unread.
        if (tag != 3) continue;
        Span list;
        // Anything after the extensions element is never read.
        return Elements(field).next(V_ASN1_SEQUENCE, list) && readExtensions(list, layout.extensionValues);
    }
    return fields.at == fields.end;
}

}  // namespace

bool readCertificateLayout(const unsigned char* der, std::size_t length, CertificateLayout& layout)
{
    // Whatever ASN1_get_object queues during the walk is popped, leaving the caller's OpenSSL
    // error queue as it was. A false result may still leave the layout partly filled.
    ERR_set_mark();
    const bool read = der != nullptr && walk(der, length, layout);
    ERR_pop_to_mark();
    return read;
}

}  // namespace Qeth::Platform::Cert
