#include "certreq/CertificationRequestInfo.h"

#include "certreq/AltNameItems.h"
#include "certreq/CertificationRequest.h"
#include "certreq/DerWriter.h"

#include "base/QethException.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

namespace Qeth::CertReq {

namespace {

const Base::MessagePair noMessage{"", ""};

struct ExtensionStackFree {
    void operator()(STACK_OF(X509_EXTENSION) * stack) const { sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free); }
};
using ExtensionStack = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionStackFree>;

// One subjectAltName extension (not critical) whose value is the GeneralNames of the group.
X509_EXTENSION* subjectAltName(const AltNameGroup& group)
{
    Base::ByteBuffer items;
    if (!group.email.empty()) items.append(createAltNameEmailItem(group.email));
    for (const auto& [oid, value] : group.otherNames) items.append(createAltNameItem(oid, value));

    const Base::ByteBuffer names = derTagged(1, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, items);
    if (names.size() < 1)
        Base::raise(noMessage, -1, "Qeth::CertReq::CertificationRequestInfo::prepareToEncode", 32);

    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> value(ASN1_OCTET_STRING_new(),
                                                                                  &ASN1_OCTET_STRING_free);
    if (!value || ASN1_OCTET_STRING_set(value.get(), names.data(), static_cast<int>(names.size())) != 1)
        return nullptr;
    return X509_EXTENSION_create_by_NID(nullptr, NID_subject_alt_name, 0, value.get());
}

}  // namespace

CertificationRequestInfo::CertificationRequestInfo() : request(nullptr, &X509_REQ_free) {}

void CertificationRequestInfo::prepareToEncode(CertificationRequest& owner)
{
    // The info counts as prepared only once it is complete: after a failure the next encoding
    // builds it again (and fails again) instead of handing out a partial request to sign.
    owner.infoPrepared = false;
    request.reset(X509_REQ_new());

    if (X509_REQ_set_version(request.get(), 0) != 1)
        Base::raise(noMessage, -1, "Qeth::CertReq::CertificationRequestInfo::prepareToEncode", 53);

    // Each entry is a new RDN at the end of the name; OpenSSL picks its string type and refuses
    // texts that the attribute does not allow (a country that is not two characters...).
    X509_NAME* name = X509_REQ_get_subject_name(request.get());
    const auto addEntry = [name](const char* field, const std::string& text) {
        if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(text.c_str()),
                                       -1, -1, 0) != 1)
            Base::raise(noMessage, -1, "Qeth::CertReq::CertificationRequestInfo::prepareToEncode", 61);
    };
    const Subject& subject = owner.subject;
    if (!subject.C.empty()) addEntry("C", subject.C);
    if (!subject.ST.empty()) addEntry("ST", subject.ST);
    if (!subject.L.empty()) addEntry("L", subject.L);
    if (!subject.O.empty()) addEntry("O", subject.O);
    for (const std::string& unit : subject.OU) addEntry("OU", unit);
    if (!subject.CN.empty()) addEntry("CN", subject.CN);

    // A key that does not decode leaves the request without one.
    if (!owner.publicKey.empty()) {
        const unsigned char* cursor = owner.publicKey.data();
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            d2i_PUBKEY(nullptr, &cursor, static_cast<long>(owner.publicKey.size())), &EVP_PKEY_free);
        if (key) X509_REQ_set_pubkey(request.get(), key.get());
    }

    if (!owner.altNameGroups.empty()) {
        ExtensionStack extensions(sk_X509_EXTENSION_new_null());
        for (const AltNameGroup& group : owner.altNameGroups) {
            X509_EXTENSION* extension = subjectAltName(group);
            if (extension != nullptr && sk_X509_EXTENSION_push(extensions.get(), extension) < 1)
                X509_EXTENSION_free(extension);
        }
        // All of them in the one extensionRequest attribute.
        X509_REQ_add_extensions(request.get(), extensions.get());
    }
    owner.infoPrepared = true;
}

}  // namespace Qeth::CertReq
