// PKCS#10 requests signed outside the builder, as a provider or token does, then read back and
// checked with OpenSSL.
#include "certreq/AltNameItems.h"
#include "certreq/CertificationRequest.h"

#include "base/QethException.h"

#include "BufferBytes.h"
#include "TestPki.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using Qeth::Base::ByteBuffer;
using Qeth::Base::QethException;
using Qeth::CertReq::AltNameGroup;
using Qeth::CertReq::CertificationRequest;
using Qeth::Test::Bytes;
using Qeth::Test::bytesOf;

namespace {

using RequestPtr = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

// Copies the buffer's bytes as they are. It is used to read the PEM output as text.
std::string textOf(const ByteBuffer& buffer) { return std::string(buffer.data(), buffer.data() + buffer.size()); }

// Maps the signatureAlgorithm values used here: 0 gives SHA-1, 2 gives SHA-512, and any other
// value gives SHA-256, including 1 and the constructor's default.
const EVP_MD* digestFor(int signatureAlgorithm)
{
    return signatureAlgorithm == 0 ? EVP_sha1() : signatureAlgorithm == 2 ? EVP_sha512() : EVP_sha256();
}

// RSA PKCS#1 v1.5 over the digest of the info, the way the key holders of the host sign it.
ByteBuffer signInfo(EVP_PKEY* key, const EVP_MD* md, const ByteBuffer& info)
{
    // The digest is computed here and the key signs it directly. Because the signature md is set,
    // PKCS#1 v1.5 padding wraps the digest in a DigestInfo, as a signer working from a precomputed
    // hash does.
    const Bytes digest = Qeth::Test::digestOf(md, bytesOf(info));
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                        &EVP_PKEY_CTX_free);
    size_t length = 0;
    EXPECT_EQ(EVP_PKEY_sign_init(context.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(context.get(), md), 1);
    // The first call, with a null output, only reports the maximum length. The second call writes
    // the signature, and the buffer is then cut to the length actually written.
    EXPECT_EQ(EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()), 1);
    ByteBuffer signature(length);
    EXPECT_EQ(EVP_PKEY_sign(context.get(), signature.data(), &length, digest.data(), digest.size()), 1);
    signature.resize(length);
    return signature;
}

RequestPtr parse(const ByteBuffer& der)
{
    const unsigned char* cursor = der.data();
    // d2i advances cursor past the bytes it consumed, which lets the next check find trailing
    // bytes.
    RequestPtr request(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der.size())), &X509_REQ_free);
    EXPECT_TRUE(request) << "the request does not parse";
    // Returns null when parsing fails, so callers ASSERT on the result before using it.
    if (request) {
        EXPECT_EQ(cursor, der.data() + der.size()) << "bytes after the request";
    }
    return request;
}

// Every field except the signature is filled: two OU values, the second with a non-ASCII
// character, and the key's public-key DER. No alternative names are set, so the request carries no
// attributes.
std::shared_ptr<CertificationRequest> filledRequest(EVP_PKEY* key)
{
    auto request = std::make_shared<CertificationRequest>();
    request->subject.C = "BR";
    request->subject.O = "ICP-Brasil";
    request->subject.OU = {"Secretaria da Receita Federal do Brasil - RFB", "São Paulo"};
    request->subject.CN = "ANA MARIA:01234567890";
    request->publicKey = ByteBuffer(Qeth::Test::publicKeyDer(key));
    return request;
}

// What the caller does between the two encodings.
void sign(CertificationRequest& request, EVP_PKEY* key)
{
    // Signs the info as encoded at this moment. The info is built once, so every field must be
    // final before this call.
    request.signature = signInfo(key, digestFor(request.signatureAlgorithm), request.encodeCertificationRequestInfo());
}

// "NAME=text" for each RDN, in order.
std::vector<std::string> subjectEntries(X509_REQ* request)
{
    std::vector<std::string> entries;
    const X509_NAME* name = X509_REQ_get_subject_name(request);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        // The value bytes are taken raw, whatever the string type, so UTF-8 text such as "São
        // Paulo" compares directly with the expected literals.
        entries.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)))) + "=" +
                          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)));
    }
    return entries;
}

// Expects every requested extension to be a non-critical subjectAltName and decodes each into its
// own GENERAL_NAMES. The stack returned by X509_REQ_get_extensions is freed here. The decoded
// names belong to the returned pointers. A request with no extensions gives an empty vector.
std::vector<std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>> altNameExtensions(X509_REQ* request)
{
    std::vector<std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>> result;
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), NID_subject_alt_name);
        EXPECT_EQ(X509_EXTENSION_get_critical(extension), 0);
        result.emplace_back(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension)), &GENERAL_NAMES_free);
        EXPECT_TRUE(result.back());
    }
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    return result;
}

std::string objectText(const ASN1_OBJECT* object)
{
    char text[128];
    // no_name set to 1 forces the dotted numeric form, so the text can be compared with OID
    // strings such as "2.16.76.1.3.1".
    OBJ_obj2txt(text, sizeof text, object, 1);
    return text;
}

// "email:..." or "otherName:OID=type/value".
std::vector<std::string> describe(const GENERAL_NAMES* names)
{
    std::vector<std::string> result;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_EMAIL) {
            result.push_back("email:" + std::string(reinterpret_cast<const char*>(name->d.rfc822Name->data),
                                                    name->d.rfc822Name->length));
        } else if (name->type == GEN_OTHERNAME) {
            // The value is read as a string. The label separates PrintableString from every other
            // string type, which is how the tests check the encoded type.
            const ASN1_TYPE* value = name->d.otherName->value;
            const ASN1_STRING* text = value->value.asn1_string;
            result.push_back("otherName:" + objectText(name->d.otherName->type_id) + "=" +
                             (value->type == V_ASN1_PRINTABLESTRING ? "printable/" : "other/") +
                             std::string(reinterpret_cast<const char*>(text->data), text->length));
        } else {
            // Any other kind of name is reported by its number, so a mismatch shows up in the
            // assertion output.
            result.push_back("unexpected type " + std::to_string(name->type));
        }
    }
    return result;
}

}  // namespace

// One signature choice: name labels the test instance, and nid is the signature algorithm the
// parsed request must report.
struct AlgorithmCase {
    const char* name;
    // With -1 the field is left untouched, so the Default case tests the value set by the
    // constructor.
    int signatureAlgorithm;  // -1: the constructor's default
    int nid;
};

class SignedRequestTest : public ::testing::TestWithParam<AlgorithmCase> {};

// Encodes and signs the info, then changes the subject and the key. It checks that encodeDer still
// emits the info that was signed: the request verifies with the first key and keeps the first
// subject. The signature algorithm and its NULL parameters must be correct, and the DER, the PEM
// and a second encoding must all agree.
TEST_P(SignedRequestTest, VerifiesWithTheKeyAndKeepsTheSignedInfo)
{
    const Qeth::Test::KeyPtr key = Qeth::Test::TestPki::sharedKey(2048);
    const auto request = filledRequest(key.get());
    if (GetParam().signatureAlgorithm >= 0) request->signatureAlgorithm = GetParam().signatureAlgorithm;
    const ByteBuffer info = request->encodeCertificationRequestInfo();
    request->signature = signInfo(key.get(), digestFor(request->signatureAlgorithm), info);
    // The info is built once: later changes do not reach it.
    request->subject.CN = "OUTRO";
    // Even the public key changes. The verification below passes only because the request still
    // embeds the first key.
    request->publicKey = ByteBuffer(Qeth::Test::publicKeyDer(Qeth::Test::TestPki::sharedKey(1024).get()));

    const ByteBuffer der = request->encodeDer();
    const RequestPtr parsed = parse(der);
    ASSERT_TRUE(parsed);
    // Version 0 is PKCS#10 version 1.
    EXPECT_EQ(X509_REQ_get_version(parsed.get()), 0);
    EXPECT_EQ(X509_REQ_verify(parsed.get(), key.get()), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(parsed.get()), GetParam().nid);
    const X509_ALGOR* algorithm = nullptr;
    X509_REQ_get0_signature(parsed.get(), nullptr, &algorithm);
    int parameterType = -1;
    X509_ALGOR_get0(nullptr, &parameterType, nullptr, algorithm);
    // The algorithm identifier carries an explicit NULL parameter, not an absent one.
    EXPECT_EQ(parameterType, V_ASN1_NULL);
    EXPECT_EQ(X509_REQ_get_attr_count(parsed.get()), 0) << "no alternative names, no extensionRequest";
    EXPECT_EQ(subjectEntries(parsed.get()),
              (std::vector<std::string>{"C=BR", "O=ICP-Brasil", "OU=Secretaria da Receita Federal do Brasil - RFB",
                                        "OU=São Paulo", "CN=ANA MARIA:01234567890"}));

    // The signed bytes are the info inside the request, byte for byte.
    const unsigned char* cursor = der.data();
    long length = 0;
    int tag = 0, tagClass = 0;
    // Reads only the outer SEQUENCE header and leaves cursor at its contents, which begin with the
    // info. The next info.size() bytes must equal the signed info.
    ASN1_get_object(&cursor, &length, &tag, &tagClass, static_cast<long>(der.size()));
    // Guards the read below when the content is shorter than the info.
    ASSERT_LE(cursor + info.size(), der.data() + der.size());
    EXPECT_EQ(Bytes(cursor, cursor + info.size()), bytesOf(info));

    // PEM: the same request under OpenSSL's label.
    const std::string pem = textOf(request->encodePem());
    // rfind with position 0 returns 0 only when the text starts with the label, so this is a
    // starts-with test.
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u) << pem;
    EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE REQUEST-----\n")) << pem;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    const RequestPtr fromPem(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), &X509_REQ_free);
    ASSERT_TRUE(fromPem);
    unsigned char* pemDer = nullptr;
    const int pemDerLength = i2d_X509_REQ(fromPem.get(), &pemDer);
    // Decoding the PEM and re-encoding it must give exactly the DER bytes.
    EXPECT_EQ(Bytes(pemDer, pemDer + pemDerLength), bytesOf(der));
    OPENSSL_free(pemDer);
    EXPECT_EQ(bytesOf(request->encodeDer()), bytesOf(der)) << "a second encoding gives the same request";
}

// The lambda names each instance after its case, e.g.
// Algorithms/SignedRequestTest.VerifiesWithTheKeyAndKeepsTheSignedInfo/Sha512.
INSTANTIATE_TEST_SUITE_P(Algorithms, SignedRequestTest,
                         ::testing::Values(AlgorithmCase{"Default", -1, NID_sha256WithRSAEncryption},
                                           AlgorithmCase{"Sha1", 0, NID_sha1WithRSAEncryption},
                                           AlgorithmCase{"Sha256", 1, NID_sha256WithRSAEncryption},
                                           AlgorithmCase{"Sha512", 2, NID_sha512WithRSAEncryption}),
                         [](const ::testing::TestParamInfo<AlgorithmCase>& info) { return std::string(info.param.name); });

// The first case maps the Subject initialiser positions to CN, O, L, ST, C and OU. Whatever the
// input order, the entries come out as C, ST, L, O, OU, CN. Empty texts are dropped, several OU
// values keep their given order (B before A), and an empty subject still gives a request that
// verifies.
TEST(CertificationRequestTest, SubjectEntriesFollowTheFixedOrderAndSkipEmptyTexts)
{
    const Qeth::Test::KeyPtr key = Qeth::Test::TestPki::sharedKey(2048);
    struct Case {
        Qeth::CertReq::Subject subject;
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases = {
        {{"Nome", "Org", "Brasília", "DF", "BR", {"U1"}}, {"C=BR", "ST=DF", "L=Brasília", "O=Org", "OU=U1", "CN=Nome"}},
        {{"", "", "Campinas", "", "", {"B", "A"}}, {"L=Campinas", "OU=B", "OU=A"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        CertificationRequest request;
        request.subject = c.subject;
        request.publicKey = ByteBuffer(Qeth::Test::publicKeyDer(key.get()));
        // Signing happens before encodeDer. The signature is made over the info encoded at this
        // point.
        sign(request, key.get());
        const RequestPtr parsed = parse(request.encodeDer());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(subjectEntries(parsed.get()), c.entries);
        EXPECT_EQ(X509_REQ_verify(parsed.get(), key.get()), 1);
    }
}

TEST(CertificationRequestTest, EachAltNameGroupIsOneSubjectAltNameInOneExtensionRequest)
{
    const Qeth::Test::KeyPtr key = Qeth::Test::TestPki::sharedKey(2048);
    // The value is 49 characters long and is written verbatim as a PrintableString otherName.
    const std::string holder = "0102198012345678901000000000000000000000000000000";  // 49 characters
    ASSERT_EQ(holder.size(), 49u);
    const auto request = filledRequest(key.get());
    // Each group becomes its own subjectAltName extension, with the email first and its otherNames
    // after, in the given order. All the extensions share one extensionRequest attribute. An empty
    // email adds no email entry, as the second group shows.
    request->altNameGroups.push_back(AltNameGroup{"ana@example.com.br", {{"2.16.76.1.3.1", holder}}});
    request->altNameGroups.push_back(
        AltNameGroup{"", {{"2.16.76.1.3.6", "000000000000"}, {"2.16.76.1.3.5", "0000000000000000000"}}});
    sign(*request, key.get());

    const RequestPtr parsed = parse(request->encodeDer());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(X509_REQ_verify(parsed.get(), key.get()), 1);
    ASSERT_EQ(X509_REQ_get_attr_count(parsed.get()), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(X509_REQ_get_attr(parsed.get(), 0))), NID_ext_req);
    const auto extensions = altNameExtensions(parsed.get());
    ASSERT_EQ(extensions.size(), 2u);
    EXPECT_EQ(describe(extensions[0].get()),
              (std::vector<std::string>{"email:ana@example.com.br", "otherName:2.16.76.1.3.1=printable/" + holder}));
    EXPECT_EQ(describe(extensions[1].get()),
              (std::vector<std::string>{"otherName:2.16.76.1.3.6=printable/000000000000",
                                        "otherName:2.16.76.1.3.5=printable/0000000000000000000"}));
}

TEST(CertificationRequestTest, AltNameItemsAreTheirDerBytes)
{
    // 200 bytes exceed 127, so both lengths take the long form 0x81 plus one byte. The
    // PrintableString length is 0xC8 (200). The wrapper holds its 3-byte header plus the 200
    // bytes, giving 0xCB (203).
    const std::string longValue(200, 'A');
    const std::string longDer = std::string("\xA0\x81\xCB\x13\x81\xC8") + longValue;
    const Bytes longItem(longDer.begin(), longDer.end());
    const std::vector<std::pair<ByteBuffer, Bytes>> cases = {
        {Qeth::CertReq::createAltNameEmailItem("a@b.br"), {0x81, 0x06, 'a', '@', 'b', '.', 'b', 'r'}},
        {Qeth::CertReq::createAltNamePrintableStringItem("AB"), {0xA0, 0x04, 0x13, 0x02, 'A', 'B'}},
        // Taken as they are: no check of PrintableString characters.
        {Qeth::CertReq::createAltNamePrintableStringItem("a@"), {0xA0, 0x04, 0x13, 0x02, 'a', '@'}},
        {Qeth::CertReq::createAltNamePrintableStringItem(""), {0xA0, 0x02, 0x13, 0x00}},
        {Qeth::CertReq::createAltNamePrintableStringItem(longValue), longItem},
        {Qeth::CertReq::createAltNameItem("2.16.76.1.3.1", "X"),
         {0xA0, 0x0C, 0x06, 0x05, 0x60, 0x4C, 0x01, 0x03, 0x01, 0xA0, 0x03, 0x13, 0x01, 'X'}},
    };
    for (const auto& [item, expected] : cases) EXPECT_EQ(bytesOf(item), expected);
}

TEST(CertificationRequestTest, SignatureBitStringHoldsTheBytesAsGiven)
{
    // The first byte of a BIT STRING counts unused bits, and it stays 0. An empty signature
    // therefore gives a length of 1 that holds only that byte. 0x80 keeps 0 unused bits even
    // though its low seven bits are zero.
    const Qeth::Test::KeyPtr key = Qeth::Test::TestPki::sharedKey(2048);
    // Whole bytes always: trailing zero bits of a signature are not unused bits.
    const std::vector<std::pair<Bytes, Bytes>> cases = {
        {{}, {0x03, 0x01, 0x00}},
        {{0x01, 0x00}, {0x03, 0x03, 0x00, 0x01, 0x00}},
        {{0x80}, {0x03, 0x02, 0x00, 0x80}},
    };
    // No signing happens here: any bytes given as the signature are encoded, whether or not they
    // verify.
    for (const auto& [signature, tail] : cases) {
        const auto request = filledRequest(key.get());
        request->signature = ByteBuffer(signature);
        const ByteBuffer der = request->encodeDer();
        ASSERT_GE(der.size(), tail.size());
        // The signature BIT STRING is the last element of the request, so its full encoding must
        // end the DER.
        EXPECT_EQ(Bytes(der.data() + der.size() - tail.size(), der.data() + der.size()), tail);
        const RequestPtr parsed = parse(der);
        ASSERT_TRUE(parsed);
        const ASN1_BIT_STRING* bits = nullptr;
        X509_REQ_get0_signature(parsed.get(), &bits, nullptr);
        // The parsed signature holds exactly as many bytes as were given.
        EXPECT_EQ(ASN1_STRING_length(bits), static_cast<int>(signature.size()));
        EXPECT_EQ(bytesOf(request->signature), signature) << "the caller keeps its bytes";
    }
}

// Every failure raises code -1 with an empty key and description, and with the file, function and
// line of the failing check. Each case chooses the call through which the bad field is reached:
// the info, the DER or the PEM. The DER and PEM cases show that those calls run the info checks
// too, e.g. a one-letter country reached through DER reports the info function.
TEST(CertificationRequestTest, FailuresRaiseCodeMinusOneWithTheirPlace)
{
    const Qeth::Test::KeyPtr key = Qeth::Test::TestPki::sharedKey(2048);
    struct Case {
        const char* name;
        std::function<void(CertificationRequest&)> fill;
        std::function<void(CertificationRequest&)> encode;
        const char* file;
        const char* function;
        int line;
    };
    const auto info = [](CertificationRequest& r) { r.encodeCertificationRequestInfo(); };
    const auto der = [](CertificationRequest& r) { r.encodeDer(); };
    const auto pem = [](CertificationRequest& r) { r.encodePem(); };
    const char* infoFile = "CertificationRequestInfo.cpp";
    const char* infoFunction = "Qeth::CertReq::CertificationRequestInfo::prepareToEncode";
    const char* requestFile = "CertificationRequest.cpp";
    const char* algorithmFunction = "Qeth::CertReq::CertificationRequest::prepareToEncode";
    const std::vector<Case> cases = {
        {"three-letter country", [](CertificationRequest& r) { r.subject.C = "BRA"; }, info, infoFile, infoFunction, 61},
        {"one-letter country on DER", [](CertificationRequest& r) { r.subject.C = "B"; }, der, infoFile, infoFunction, 61},
        {"empty unit", [](CertificationRequest& r) { r.subject.OU = {"A", ""}; }, info, infoFile, infoFunction, 61},
        {"common name over 64", [](CertificationRequest& r) { r.subject.CN = std::string(65, 'N'); }, pem, infoFile,
         infoFunction, 61},
        {"named OID", [](CertificationRequest& r) { r.altNameGroups.push_back({"", {{"emailAddress", "x"}}}); }, info,
         "AltNameItems.cpp", "Qeth::CertReq::createAltNameItem", 42},
        {"MD5 on DER", [](CertificationRequest& r) { r.signatureAlgorithm = 3; }, der, requestFile, algorithmFunction, 86},
        {"MD5 on PEM", [](CertificationRequest& r) { r.signatureAlgorithm = 3; }, pem, requestFile, algorithmFunction, 86},
        {"negative", [](CertificationRequest& r) { r.signatureAlgorithm = -1; }, der, requestFile, algorithmFunction, 86},
        {"no public key", [](CertificationRequest& r) { r.publicKey = ByteBuffer(); }, info, requestFile,
         "Qeth::CertReq::CertificationRequest::encodeCertificationRequestInfo", 74},
        {"public key that does not decode", [](CertificationRequest& r) { r.publicKey = ByteBuffer(std::string("\x30\x03\x02\x01\x01")); },
         der, requestFile, "Qeth::CertReq::CertificationRequest::encodeDer", 102},
    };
    for (const Case& c : cases) {
        // Labels each failure with the case name, since every case shares the same assertions.
        SCOPED_TRACE(c.name);
        const auto request = filledRequest(key.get());
        // Starts from a complete request and changes only the one field under test, so any other
        // field cannot be the cause.
        c.fill(*request);
        // A failed build is not kept: the second attempt fails the same way.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                c.encode(*request);
                ADD_FAILURE() << "no raise";
            } catch (const QethException& e) {
                // Failures raised here carry no message key or description, only the code and
                // where the check sits.
                EXPECT_EQ(e.getKey(), "");
                EXPECT_EQ(e.getDescription(), "");
                EXPECT_EQ(e.getCode(), -1);
                EXPECT_EQ(e.getWhere().getFile(), c.file);
                EXPECT_EQ(e.getWhere().getFunction(), c.function);
                EXPECT_EQ(e.getWhere().getLine(), c.line);
            }
        }
    }
}
