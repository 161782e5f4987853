#include "certreq/CertificationRequest.h"

#include "base/QethException.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

namespace Qeth::CertReq {

namespace {

const Base::MessagePair noMessage{"", ""};

ASN1_BIT_STRING* signatureBits(X509_REQ* request)
{
    const ASN1_BIT_STRING* bits = nullptr;
    X509_REQ_get0_signature(request, &bits, nullptr);
    return const_cast<ASN1_BIT_STRING*>(bits);
}

// Frees what the signature held and marks it as whole bytes, so that trailing zero bits of a
// signature are not taken for unused bits.
void clearSignature(ASN1_BIT_STRING* bits)
{
    ASN1_STRING_set0(bits, nullptr, 0);  // frees the earlier data
    bits->flags &= ~0x07L;
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
}

// Lends the caller's signature bytes to the request for one encoding.
class SignatureLoan {
public:
    SignatureLoan(X509_REQ* request, const Base::ByteBuffer& signature) : bits(signatureBits(request))
    {
        clearSignature(bits);
        ASN1_STRING_set0(bits, signature.data(), static_cast<int>(signature.size()));
    }
    // Detached by hand: ASN1_STRING_set0 would free the lent bytes.
    ~SignatureLoan()
    {
        bits->data = nullptr;
        bits->length = 0;
    }
    SignatureLoan(const SignatureLoan&) = delete;
    SignatureLoan& operator=(const SignatureLoan&) = delete;

private:
    ASN1_BIT_STRING* bits;
};

// Size query, then fill. A request that does not encode (no public key) is raised, not
// returned as empty bytes that a caller would sign or send.
template <typename Encoder>
Base::ByteBuffer encoded(X509_REQ* request, Encoder encoder, const char* function, int line)
{
    const int length = encoder(request, nullptr);
    if (length < 1) Base::raise(noMessage, -1, function, line);
    Base::ByteBuffer der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (encoder(request, &cursor) != length) Base::raise(noMessage, -1, function, line);
    return der;
}

}  // namespace

CertificationRequest::CertificationRequest() : info(std::make_shared<CertificationRequestInfo>()) {}

Base::ByteBuffer CertificationRequest::encodeCertificationRequestInfo()
{
    if (!infoPrepared) info->prepareToEncode(*this);
    return encoded(info->get(), i2d_re_X509_REQ_tbs,
                   "Qeth::CertReq::CertificationRequest::encodeCertificationRequestInfo", 74);
}

void CertificationRequest::prepareToEncode()
{
    if (!infoPrepared) info->prepareToEncode(*this);

    int algorithm = NID_undef;
    switch (signatureAlgorithm) {
    case 0: algorithm = NID_sha1WithRSAEncryption; break;
    case 1: algorithm = NID_sha256WithRSAEncryption; break;
    case 2: algorithm = NID_sha512WithRSAEncryption; break;
    default: Base::raise(noMessage, -1, "Qeth::CertReq::CertificationRequest::prepareToEncode", 86);
    }

    X509_REQ* request = info->get();
    const X509_ALGOR* algor = nullptr;
    X509_REQ_get0_signature(request, nullptr, &algor);
    X509_ALGOR_set0(const_cast<X509_ALGOR*>(algor), OBJ_nid2obj(algorithm), V_ASN1_NULL, nullptr);
    clearSignature(signatureBits(request));
    // Marked only once the algorithm is set, so a refused algorithm is refused again next time.
    signaturePrepared = true;
}

Base::ByteBuffer CertificationRequest::encodeDer()
{
    if (!signaturePrepared) prepareToEncode();
    const SignatureLoan loan(info->get(), signature);
    return encoded(info->get(), i2d_X509_REQ, "Qeth::CertReq::CertificationRequest::encodeDer", 102);
}

Base::ByteBuffer CertificationRequest::encodePem()
{
    if (!signaturePrepared) prepareToEncode();
    const SignatureLoan loan(info->get(), signature);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), info->get()) != 1)
        Base::raise(noMessage, -1, "Qeth::CertReq::CertificationRequest::encodePem", 111);
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    return Base::ByteBuffer(reinterpret_cast<const unsigned char*>(text), static_cast<std::size_t>(length));
}

}  // namespace Qeth::CertReq
