// The readers of "cert_req_generate" and "cert_req_import": what each member sets, and every raise
// with its key, code, function, line and extra text.
#include "certreq/CertificationRequest.h"
#include "extension/host/ExtensionException.h"
#include "extension/host/RequestHandler.h"

#include "BufferBytes.h"
#include "TestPki.h"
#include "tests/support/HostTestEnvironment.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Qeth::Test;
using Qeth::Extension::RequestHandler;
namespace Ext = Qeth::Extension;

namespace {

// Expected contents of a raised exception; an empty key marks a request that must fail inside the
// JSON library rather than in the host, a line of 0 skips the line check, and extra is compared
// with the extra text of an ExtensionException or with "" for any other QethException.
struct Raise {
    std::string file;
    std::string function;
    int line;
    std::string key;
    int code;
    std::string extra;
};

// Reads the request in a fresh handler and checks every field of the raise; a request that reads
// without throwing is a failure, and an exception that is not a QethException leaves this function
// and fails the test through gtest.
void expectRaise(const std::string& request, const Raise& expected)
{
    RequestHandler handler;
    try {
        handler.readRequest(request);
        ADD_FAILURE() << "no exception for " << request;
    } catch (const Qeth::Base::QethException& error) {
        EXPECT_EQ(error.getKey(), expected.key) << request;
        EXPECT_EQ(error.getCode(), expected.code) << request;
        EXPECT_EQ(error.getWhere().getFile(), expected.file) << request;
        EXPECT_EQ(error.getWhere().getFunction(), expected.function) << request;
        if (expected.line != 0) {
            EXPECT_EQ(error.getWhere().getLine(), expected.line) << request;
        }
        // Only ExtensionException carries extra text, so a raise from outside the handler, such as
        // the hex decoder's, must expect "".
        const auto* host = dynamic_cast<const Ext::ExtensionException*>(&error);
        EXPECT_EQ(host != nullptr ? host->getExtraInfo() : "", expected.extra) << request;
    }
}

// The qualified prefix of every handler function named in the expected raises.
const std::string handlerFunction = "Qeth::Extension::RequestHandler::";

// Both builders put the action first and append the members as given, so each members string must
// start with a comma.
std::string generate(const std::string& members) { return R"({"action":"cert_req_generate")" + members + "}"; }
std::string import(const std::string& members) { return R"({"action":"cert_req_import")" + members + "}"; }

// Uppercase hex is the form the import reader decodes when no "inputDataFormat" is given, as the
// import cases below rely on.
std::string hex(const Bytes& bytes) { return hexUpper(bytes); }

// A PKCS#7 (signed data, certificates only) of the certificates in order, as DER or PEM.
Bytes pkcs7Of(const std::vector<Issued>& members, bool pem)
{
    // Signed data with an empty data content and no signers: only a certificate bag, with the
    // members added in order, which is the order the reader is expected to keep.
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PKCS7_new(), PKCS7_free);
    PKCS7_set_type(p7.get(), NID_pkcs7_signed);
    PKCS7_content_new(p7.get(), NID_pkcs7_data);
    for (const Issued& member : members) PKCS7_add_certificate(p7.get(), member.certificate.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (pem) PEM_write_bio_PKCS7(out.get(), p7.get());
    else i2d_PKCS7_bio(out.get(), p7.get());
    // The memory BIO's data belongs to the BIO, so it is copied into the returned Bytes before the
    // BIO is freed on return.
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return Bytes(data, data + length);
}

// A three-level chain, root to CA to end entity; members initialise in declaration order, so each
// issuer exists before the certificate it signs.
struct Path {
    Issued root = TestPki::selfSigned(CertSpec::authority("Test Root"));
    Issued ca = TestPki::issue(CertSpec::authority("Test CA"), root);
    Issued leaf = TestPki::issue(CertSpec::endEntity("ANA"), ca);
};

// Copies the handler's chain into Bytes so it can be compared directly with Issued::der().
std::vector<Bytes> chainOf(const RequestHandler& handler)
{
    std::vector<Bytes> result;
    for (const auto& der : handler.chain) result.push_back(bytesOf(der));
    return result;
}

}  // namespace

TEST(CertReqGenerateReader, BadRequestsRaiseWhereTheyAreRead)
{
    const std::string key = R"(,"key":{"length":2048})";
    const struct {
        std::string request;
        Raise raise;
    } cases[] = {
        {generate(R"(,"hashAlgorithm":"sha256")"),
         {"RequestHandler.cpp", handlerFunction + "validadeCertReqGenerate", 324, "request.json.parameters.incomplete",
          -2102, ""}},
        {generate(R"(,"key":null,"hashAlgorithm":"sha256")"),
         {"RequestHandler.cpp", handlerFunction + "validadeCertReqGenerate", 324, "request.json.parameters.incomplete",
          -2102, ""}},
        {generate(key),
         {"RequestHandler.cpp", handlerFunction + "validadeCertReqGenerate", 350, "request.json.parameters.incomplete",
          -2102, ""}},
        {generate(key + R"(,"hashAlgorithm":"md5")"),
         {"RequestHandler.cpp", handlerFunction + "strToSignatureType", 1393, "unknown.algoritmoHash", -2001, "md5"}},
        {generate(key + R"(,"hashAlgorithm":"SHA-256")"),
         {"RequestHandler.cpp", handlerFunction + "strToHashType", 1379, "unknown.algoritmoHash", -2001, "sha-256"}},
        {generate(R"(,"key":{"location":""},"hashAlgorithm":"sha1")"),
         {"RequestHandler.cpp", handlerFunction + "strToKeyLocation", 1285, "request.json.invalid.location", -2104,
          ""}},
        {generate(R"(,"key":{"location":"token","reader":{}},"hashAlgorithm":"sha1")"),
         {"RequestHandler.cpp", handlerFunction + "readKeyInfoReader", 144, "request.json.reader.incomplete", -2103,
          ""}},
        {generate(R"(,"key":{"location":"token","reader":{"name":"R"}},"hashAlgorithm":"sha1")"),
         {"RequestHandler.cpp", handlerFunction + "readKeyInfoReader", 149, "request.json.reader.incomplete", -2103,
          ""}},
        {generate(R"(,"key":{"specifier":"both"},"hashAlgorithm":"sha1")"),
         {"RequestHandler.cpp", handlerFunction + "validateKeySpec", 314, "request.json.invalid.specifier", -2107, ""}},
        {generate(key + R"(,"hashAlgorithm":"sha1","outputDataFormat":"hex")"),
         {"RequestHandler.cpp", handlerFunction + "readOutputDataFormat", 1323, "unknown.dataFormat", -2002, "hex"}},
        {generate(key + R"(,"hashAlgorithm":"sha1","encode":"XML")"),
         {"RequestHandler.cpp", handlerFunction + "strToEncode", 1306, "request.json.invalid.encode", -107, "xml"}},
        // JSON of the wrong type ends in the JSON library.
        {generate(R"(,"key":{"length":"2048"},"hashAlgorithm":"sha1")"), {"", "", 0, "", 0, ""}},
    };
    // The extra text is the lowercased value, e.g. "SHA-256" comes back as "sha-256" and "XML" as
    // "xml"; a case with an empty key must throw a non-host exception, and QethException is caught
    // first so a host error is reported instead of being absorbed by the std::exception handler.
    for (const auto& c : cases) {
        if (c.raise.key.empty()) {
            RequestHandler handler;
            try {
                handler.readRequest(c.request);
                ADD_FAILURE() << "no exception for " << c.request;
            } catch (const Qeth::Base::QethException&) {
                ADD_FAILURE() << "a host error for " << c.request;
            } catch (const std::exception&) {
            }
            continue;
        }
        expectRaise(c.request, c.raise);
    }
}

// "userProtected" sets 1 and "exportable" sets 2, and both together give 3; absent or false
// members add nothing.
TEST(CertReqGenerateReader, KeyMembersAndFlags)
{
    const struct {
        std::string key;
        int flags;
    } flagCases[] = {
        {R"({"exportable":true})", 2},
        {R"({"userProtected":true})", 1},
        {R"({"exportable":true,"userProtected":true})", 3},
        {R"({"exportable":false,"userProtected":false})", 0},
        {R"({})", 0},
    };
    // Without those members the reader keeps DEFAULT location, EXCHANGE specifier and PEM
    // encoding.
    for (const auto& c : flagCases) {
        RequestHandler handler;
        handler.readRequest(generate(R"(,"hashAlgorithm":"sha1","key":)" + c.key));
        EXPECT_EQ(handler.keyFlags, c.flags) << c.key;
        EXPECT_EQ(handler.keyLocation, Ext::DEFAULT);
        EXPECT_EQ(handler.keySpec, Ext::EXCHANGE);
        EXPECT_EQ(handler.encode, Ext::PEM);
    }

    // Mixed-case values such as "TOKEN", "Signature", "SHA512" and "DER" are accepted; one hash
    // name sets both the hash type and the signature type, and "device" stays empty when the
    // reader object has none.
    RequestHandler token;
    token.readRequest(generate(
        R"(,"key":{"type":"RSA","length":1536,"location":"TOKEN","specifier":"Signature",)"
        R"("reader":{"name":"DEXON DXSafe 0","provider":"Card CSP"}},"hashAlgorithm":"SHA512","encode":"DER",)"
        R"("outputDataFormat":"base64")"));
    EXPECT_EQ(token.keyLength, 1536);
    EXPECT_EQ(token.keyLocation, Ext::TOKEN);
    EXPECT_EQ(token.keySpec, Ext::SIGNATURE);
    EXPECT_EQ(token.readerName, "DEXON DXSafe 0");
    EXPECT_EQ(token.provider, "Card CSP");
    EXPECT_EQ(token.device, "");
    EXPECT_EQ(token.hashType, Ext::SHA512);
    EXPECT_EQ(token.signatureType, Ext::SignatureTypes::SHA512);
    EXPECT_EQ(token.encode, Ext::DER);
    EXPECT_EQ(token.outputDataFormat, Ext::BASE64);

    // An empty "encode" keeps PEM; a "default" location does not read the reader at all.
    RequestHandler plain;
    // A reader given as a plain string would fail for a token, but with the default location the
    // reader member is never read, so readerName stays empty.
    plain.readRequest(generate(R"(,"key":{"location":"default","reader":"ignored"},"hashAlgorithm":"sha1","encode":"")"));
    EXPECT_EQ(plain.encode, Ext::PEM);
    EXPECT_EQ(plain.readerName, "");
}

TEST(CertReqGenerateReader, SubjectGoesIntoANewRequest)
{
    RequestHandler handler;
    // Every listed subject member is copied, and an array "OU" keeps all its elements in order,
    // the empty one included.
    handler.readRequest(generate(
        R"(,"key":{},"hashAlgorithm":"sha256","requestInfo":{"subject":)"
        R"({"CN":"ANA","OU":["Unit 1","","Unit 3"],"O":"Exemplo","L":"Recife","ST":"PE","C":"BR"}})"));
    ASSERT_NE(handler.certificationRequest, nullptr);
    const auto& subject = handler.certificationRequest->subject;
    EXPECT_EQ(subject.C, "BR");
    EXPECT_EQ(subject.ST, "PE");
    EXPECT_EQ(subject.L, "Recife");
    EXPECT_EQ(subject.O, "Exemplo");
    EXPECT_EQ(subject.OU, (std::vector<std::string>{"Unit 1", "", "Unit 3"}));
    EXPECT_EQ(subject.CN, "ANA");

    // No subject, or an "OU" given as text: the request is made and those members add nothing.
    for (const std::string info : {R"({})", R"({"other":1})", R"({"subject":{"OU":"Unit","CN":"X"}})"}) {
        RequestHandler other;
        other.readRequest(generate(R"(,"key":{},"hashAlgorithm":"sha256","requestInfo":)" + info));
        ASSERT_NE(other.certificationRequest, nullptr) << info;
        EXPECT_TRUE(other.certificationRequest->subject.OU.empty()) << info;
        EXPECT_EQ(other.certificationRequest->subject.C, "") << info;
    }
}

TEST(CertReqImportReader, BadRequestsRaiseWhereTheyAreRead)
{
    // One Path serves every case; the leaf's DER is the certificate and the CA's bare DER is the
    // chain that is not a PKCS#7.
    const Path path;
    const std::string keyInfo = R"(,"keyInfo":{"id":"K"})";
    const std::string certificate = R"(,"certificate":")" + hex(path.leaf.der()) + "\"";
    const struct {
        std::string request;
        Raise raise;
    } cases[] = {
        {import(certificate),
         {"RequestHandler.cpp", handlerFunction + "validateKeyInfoParam", 167, "request.json.parameters.incomplete",
          -2102, ""}},
        {import(R"(,"keyInfo":{"location":"default"})" + certificate),
         {"RequestHandler.cpp", handlerFunction + "validateKeyInfoParam", 167, "request.json.parameters.incomplete",
          -2102, ""}},
        {import(keyInfo),
         {"RequestHandler.cpp", handlerFunction + "validateCertRequestImport", 399,
          "request.json.parameters.incomplete", -2102, ""}},
        {import(R"(,"inputDataFormat":"b64")" + keyInfo + certificate),
         {"RequestHandler.cpp", handlerFunction + "readInputDataFormat", 1340, "unknown.dataFormat", -2002, "b64"}},
        // A certificate of "" fails in the decoder.
        {import(keyInfo + R"(,"certificate":"")"),
         {"UtilConversor.cpp", "Qeth::Base::UtilConversor::hexToBin", 0, "file.dataNull", -10304, ""}},
        // A chain text that decodes but holds no PKCS#7 (here: a bare certificate).
        {import(keyInfo + certificate + R"(,"chain":")" + hex(path.ca.der()) + "\""),
         {"Utilities.cpp", "readPkcs7Certificates", 275, "request.json.invalid.chain", -2108, ""}},
    };
    // Every case here raises a host exception, so each goes straight to expectRaise.
    for (const auto& c : cases) expectRaise(c.request, c.raise);
}

TEST(CertReqImportReader, ChainsAsArraysAndAsPkcs7)
{
    const Path path;
    const std::string keyInfo = R"(,"keyInfo":{"id":"K","location":"token","specifier":"signature",)"
                                R"("reader":{"name":"Reader","provider":"CSP"}})";

    // An array: every element, in order, in the input data format; nothing filtered.
    RequestHandler array;
    // With "inputDataFormat" BASE64 both the certificate and each array element are read as
    // base64, and the array is kept as given, so the end-entity leaf stays in the chain.
    array.readRequest(import(R"(,"inputDataFormat":"BASE64")" + keyInfo + R"(,"certificate":")" +
                             base64Encode(path.leaf.der()) + R"(","chain":[")" + base64Encode(path.root.der()) + R"(",")" +
                             base64Encode(path.leaf.der()) + "\"]"));
    EXPECT_EQ(bytesOf(array.certificate), path.leaf.der());
    EXPECT_EQ(chainOf(array), (std::vector<Bytes>{path.root.der(), path.leaf.der()}));
    EXPECT_EQ(array.keyInfoId, "K");
    EXPECT_EQ(array.keyLocation, Ext::TOKEN);
    EXPECT_EQ(array.keySpec, Ext::SIGNATURE);
    EXPECT_EQ(array.readerName, "Reader");
    EXPECT_EQ(array.provider, "CSP");

    // A PKCS#7, PEM or DER: only its certification authorities, in the PKCS#7's order.
    for (const bool pem : {false, true}) {
        RequestHandler bundle;
        bundle.readRequest(import(keyInfo + R"(,"certificate":")" + hex(path.leaf.der()) + R"(","chain":")" +
                                  hex(pkcs7Of({path.leaf, path.ca, path.root}, pem)) + "\""));
        EXPECT_EQ(chainOf(bundle), (std::vector<Bytes>{path.ca.der(), path.root.der()})) << pem;
    }

    // Any other JSON type is ignored.
    RequestHandler number;
    number.readRequest(import(keyInfo + R"(,"certificate":")" + hex(path.leaf.der()) + R"(","chain":7)"));
    EXPECT_TRUE(number.chain.empty());
}
