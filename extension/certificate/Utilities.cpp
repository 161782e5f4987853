// The certificates of a PKCS#7, read into certificate records.
#include "extension/Utilities.h"

#include "extension/host/ExtensionException.h"
#include "extension/host/RequestTypes.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

std::list<Qeth::Extension::Certificado> readPkcs7Certificates(const Qeth::Base::ByteBuffer& data)
{
    ERR_load_crypto_strings();
    static const unsigned char nothing = 0;
    // An empty buffer still gives the BIO a valid address (the static byte) with a length of 0, so
    // no null data pointer reaches the library.
    BIO* bio = BIO_new_mem_buf(data.empty() ? &nothing : data.data(), static_cast<int>(data.size()));
    PKCS7* pkcs7 = PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr);
    if (pkcs7 == nullptr) {
        // PEM is tried first. The BIO is rewound so the DER read starts again from the first byte.
        BIO_reset(bio);
        pkcs7 = d2i_PKCS7_bio(bio, nullptr);
    }
    if (pkcs7 == nullptr) {
        BIO_free(bio);
        Qeth::Extension::raise(Qeth::Extension::Errors::REQUEST_JSON_INVALID_CHAIN, "", "readPkcs7Certificates", 275);
    }
    std::list<Qeth::Extension::Certificado> certificates;
    STACK_OF(X509)* set = nullptr;
    const int type = OBJ_obj2nid(pkcs7->type);
    // Only signed and signed-and-enveloped contents carry certificates here. Any other type leaves
    // set null, and the answer is an empty list.
    if (type == NID_pkcs7_signed && pkcs7->d.sign != nullptr) set = pkcs7->d.sign->cert;
    else if (type == NID_pkcs7_signedAndEnveloped && pkcs7->d.signed_and_enveloped != nullptr)
        set = pkcs7->d.signed_and_enveloped->cert;
    try {
        for (int i = 0; set != nullptr && i < sk_X509_num(set); ++i) certificates.emplace_back(sk_X509_value(set, i));
    } catch (...) {
        PKCS7_free(pkcs7);
        BIO_free(bio);
        throw;
    }
    PKCS7_free(pkcs7);
    BIO_free(bio);
    return certificates;
}
