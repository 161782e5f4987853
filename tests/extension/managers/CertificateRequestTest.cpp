// The readers of the sign and export requests, the sign dispatch and the entries of the
// certificate list and readers answers, in the process.
#include "extension/certificate/Certificado.h"
#include "extension/certificate/CertificateVerifier_Window.h"
#include "extension/host/ExtensionException.h"
#include "extension/host/RequestHandler.h"
#include "base/UtilConversor.h"
#include "x509/UtilCrypt.h"

#include "ScopedEnvironment.h"
#include "StoreSetup.h"
#include "tests/support/CryptFixture.h"
#include "tests/support/HostTestEnvironment.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <optional>

using namespace Qeth::Test;
using Qeth::Extension::Certificado;
using Qeth::Extension::ExtensionException;
using Qeth::Extension::RequestHandler;

namespace {

// The expected raise. extra is compared only when the raise is an ExtensionException, which
// carries it.
struct Raise {
    std::string key;
    int code;
    std::string function;
    int line;
    std::string extra;
};

// Reads the request; the raise it must end with, or none.
void expectReading(RequestHandler& handler, const std::string& request, const std::optional<Raise>& expected)
{
    try {
        // Only reads and validates the request; nothing is signed.
        handler.readRequest(request);
        // A request with no expected raise passes when reading succeeds.
        if (expected) ADD_FAILURE() << "no exception, expected " << expected->key;
    } catch (const Qeth::Base::QethException& e) {
        // An unexpected raise ends the helper here. A fatal assertion returns from this function.
        ASSERT_TRUE(expected) << "unexpected " << e.getKey() << " at " << e.getWhere().getFunction();
        EXPECT_EQ(e.getKey(), expected->key);
        EXPECT_EQ(e.getCode(), expected->code);
        EXPECT_EQ(e.getWhere().getFunction(), expected->function);
        EXPECT_EQ(e.getWhere().getLine(), expected->line);
        // Other QethException types have no extra information to compare.
        if (const auto* host = dynamic_cast<const ExtensionException*>(&e)) {
            EXPECT_EQ(host->getExtraInfo(), expected->extra);
        }
    }
}

const std::string validateSign = "Qeth::Extension::RequestHandler::validateSign";

}  // namespace

TEST(SignRequestTest, ChecksComeInTheirOrderWithTheirLines)
{
    // validateSign raises at four different positions. They are a missing list, a list that is
    // empty or not an array, an item without values, and no digest for an item.
    const Raise noList{"sign.invalidDataList", -2003, validateSign, 194, ""};
    const Raise emptyList{"sign.invalidDataList", -2003, validateSign, 222, ""};
    const Raise noValues{"sign.invalidDataList", -2003, validateSign, 233, ""};
    const Raise noDigest{"unknown.algoritmoHash", -2001, validateSign, 243, ""};
    const Raise noKeyInfo{"request.json.parameters.incomplete", -2102,
                          "Qeth::Extension::RequestHandler::validateKeyInfoParam", 167, ""};
    // The "texto" case shows a list that is not an array answers like an empty one. The "hashes"
    // case shows an item of "data" must use "values".
    const struct {
        const char* request;
        std::optional<Raise> raise;
    } cases[] = {
        {R"({"action":"sign","certId":"AB"})", noList},
        {R"({"action":"sign","certId":"AB","data":[]})", emptyList},
        {R"({"action":"sign","certId":"AB","data":"texto"})", emptyList},
        {R"({"action":"sign","certId":"AB","data":[{"values":[]}]})", noValues},
        // The English list with Portuguese values.
        {R"({"action":"sign","certId":"AB","hashAlgorithm":"sha1","data":[{"hashes":["AB"]}]})", noValues},
        {R"({"action":"sign","certId":"AB","data":[{"values":["AB"]}]})", noDigest},
        // An item's digest serves that item alone.
        {R"({"action":"sign","certId":"AB","data":[{"values":["AB"],"hashAlgorithm":"md5"},{"values":["AB"]}]})", noDigest},
        // Without certId the keyInfo is needed, and read after the whole list.
        {R"({"action":"sign","hashAlgorithm":"sha256","data":[{"values":["AB"]}]})", noKeyInfo},
        {R"({"action":"sign","hashAlgorithm":"sha384","data":[{"values":["AB"]}]})",
         Raise{"unknown.algoritmoHash", -2001, "Qeth::Extension::RequestHandler::strToHashType", 1379, "sha384"}},
        {R"({"action":"sign","certId":"AB","data":[{"values":["AB"],"hashAlgorithm":"sha3"}]})",
         Raise{"unknown.algoritmoHash", -2001, "Qeth::Extension::RequestHandler::strToHashType", 1379, "sha3"}},
        {R"({"action":"sign","certId":"AB","hashAlgorithm":"sha1","data":[{"values":["AB"]}],"keyInfo":{}})",
         std::nullopt},
        {R"({"action":"sign","hashAlgorithm":"sha1","data":[{"values":["AB"]}],"keyInfo":{"id":""}})", std::nullopt},
    };
    // A fresh handler for each case, so no state from an earlier read carries over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RequestHandler handler;
        expectReading(handler, c.request, c.raise);
    }
}

TEST(SignRequestTest, ARequestThatBreaksTwoRulesAnswersTheFirstCheck)
{
    const std::string handler = "Qeth::Extension::RequestHandler::";
    const Raise noList{"sign.invalidDataList", -2003, validateSign, 194, ""};
    const Raise emptyList{"sign.invalidDataList", -2003, validateSign, 222, ""};
    const Raise noValues{"sign.invalidDataList", -2003, validateSign, 233, ""};
    const Raise noDigest{"unknown.algoritmoHash", -2001, validateSign, 243, ""};
    const Raise badDigest{"unknown.algoritmoHash", -2001, handler + "strToHashType", 1379, "sha3"};
    const Raise badInputType{"request.json.unknown.inputtype", -2105, handler + "strToInputType", 286, "digest"};
    const Raise badInputFormat{"unknown.dataFormat", -2002, handler + "readInputDataFormat", 1340, "hex"};
    const Raise badOutputFormat{"unknown.dataFormat", -2002, handler + "readOutputDataFormat", 1323, "bin"};
    const Raise undecodable{"file.convert", -10307, "Qeth::X509::UtilCrypt::cryptStringToBinary", 318, ""};
    // Each request breaks the rule of its answer and one that is checked later.
    const struct {
        const char* request;
        Raise raise;
    } cases[] = {
        {R"({"action":"sign","certId":"AB","hashAlgorithm":"sha3"})", noList},
        {R"({"action":"sign","certId":"AB","hashAlgorithm":"sha3","inputType":"digest","data":[]})", badDigest},
        {R"({"action":"sign","certId":"AB","inputType":"digest","inputDataFormat":"hex","data":[]})", badInputType},
        {R"({"action":"sign","certId":"AB","inputDataFormat":"hex","outputDataFormat":"bin","data":[]})",
         badInputFormat},
        {R"({"action":"sign","certId":"AB","outputDataFormat":"bin","data":[]})", badOutputFormat},
        {R"({"action":"sign","data":[]})", emptyList},
        {R"({"action":"sign","data":[{"values":["AB"],"hashAlgorithm":"sha1"},{"values":[]}]})", noValues},
        {R"({"action":"sign","certId":"AB","data":[{"values":[]}]})", noValues},
        {R"({"action":"sign","certId":"AB","data":[{"values":["XYZ"]}]})", noDigest},
        {R"({"action":"sign","certId":"AB","hashAlgorithm":"sha1","data":[{"values":["XYZ"]},{"values":[]}]})",
         undecodable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RequestHandler reader;
        expectReading(reader, c.request, c.raise);
    }
}

TEST(ExportRequestTest, ARequestThatBreaksTwoRulesAnswersTheFirstCheck)
{
    // The output format is read before the required members are checked.
    const std::string function = "Qeth::Extension::RequestHandler::validateExportCertificate";
    const struct {
        const char* request;
        Raise raise;
    } cases[] = {
        {R"({"action":"export_certificate","outputDataFormat":"bin"})",
         {"unknown.dataFormat", -2002, "Qeth::Extension::RequestHandler::readOutputDataFormat", 1323, "bin"}},
        {R"({"action":"export_certificate"})", {"request.json.parameters.incomplete", -2102, function, 426, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RequestHandler reader;
        expectReading(reader, c.request, c.raise);
    }
}

TEST(SignRequestTest, MalformedValuesFailInTheirDecoder)
{
    for (const char* request :
         {R"({"action":"sign","certId":"AB","hashAlgorithm":"sha1","data":[{"values":["XYZ"]}]})",
          R"({"action":"sign","certId":"AB","hashAlgorithm":"sha1","inputDataFormat":"base64","data":[{"values":["%%%"]}]})"}) {
        SCOPED_TRACE(request);
        RequestHandler handler;
        EXPECT_THROW(handler.readRequest(request), Qeth::Base::QethException);
        // A read that fails leaves no partly built item list behind.
        EXPECT_TRUE(handler.signatureItems.empty());
    }
}

TEST(SignRequestTest, ThePortugueseDialectWinsAndHoldsThroughout)
{
    RequestHandler handler;
    // Portuguese keys beat the English ones at both levels: algoritmoHash over hashAlgorithm, the
    // formato keys over the data format keys, and "assinaturas" over "data". The PEM armour around
    // the first value is stripped before base64 decoding, so "AQID" gives 1, 2, 3.
    handler.readRequest(R"({"action":"sign","certId":"AB","nonce":"N","inputType":"hash",
        "algoritmoHash":"SHA512","hashAlgorithm":"md5","formatoDadosEntrada":"base64","formatoDadosSaida":"base64",
        "inputDataFormat":"hexadecimal","outputDataFormat":"hexadecimal",
        "assinaturas":[{"nonce":"a","hashes":["-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n","BAU="]},
                       {"hashes":["Bg=="],"algoritmoHash":"sha1","hashAlgorithm":"md5"}],
        "data":[{"values":["FF"]}]})");
    EXPECT_EQ(handler.hashType, Qeth::Extension::SHA512);
    EXPECT_EQ(handler.nonce, "N");
    EXPECT_EQ(handler.inputType, Qeth::Extension::HASH);
    EXPECT_EQ(handler.inputDataFormat, Qeth::Extension::BASE64);
    EXPECT_EQ(handler.outputDataFormat, Qeth::Extension::BASE64);
    ASSERT_EQ(handler.signatureItems.size(), 2u);
    const auto& first = handler.signatureItems[0];
    EXPECT_EQ(first.nonce, "a");
    // The first item has no hash of its own and inherits the request's SHA512. The second item's
    // algoritmoHash "sha1" wins over its own "md5".
    EXPECT_EQ(first.hashType, Qeth::Extension::SHA512);
    ASSERT_EQ(first.inputs.size(), 2u);
    EXPECT_EQ(bytesOf(first.inputs[0]), (Bytes{1, 2, 3}));
    EXPECT_EQ(bytesOf(first.inputs[1]), (Bytes{4, 5}));
    EXPECT_EQ(handler.signatureItems[1].hashType, Qeth::Extension::SHA1);
    EXPECT_EQ(handler.signatureItems[1].nonce, "");

    RequestHandler english;
    english.readRequest(R"({"action":"sign","certId":"AB","hashAlgorithm":"md5","data":[{"values":["0aFf"]}]})");
    // Without an inputType the English request defaults to RAW. Hexadecimal of mixed case decodes,
    // so "0aFf" gives 0x0A, 0xFF.
    EXPECT_EQ(english.inputType, Qeth::Extension::RAW);
    EXPECT_EQ(bytesOf(english.signatureItems.front().inputs.front()), (Bytes{0x0A, 0xFF}));
}

TEST(SignRequestTest, TheSignerFollowsTheKeyIdentifiersOfTheRequest)
{
    struct Case {
        const char* request;
        const char* key;
        const char* code;
        const char* function;
        int line;
    } cases[] = {
        // A keyInfo whose id is empty passes the readers and names no key.
        {R"({"action":"sign","hashAlgorithm":"sha1","data":[{"values":["AB"]}],"keyInfo":{"id":""}})",
         "extension.not_expected", "-99999", "Qeth::Extension::RequestHandler::sign", 610},
        // A token certId goes to the token signer, even beside a keyInfo.
        {R"({"action":"sign","certId":"{\"id\":\"AB\",\"keyId\":\"01\",\"modulePath\":\"/nao/existe.so\"}",
            "hashAlgorithm":"sha1","data":[{"values":["AB"]}],"keyInfo":{"id":"K"}})",
         "extension.cryptodevice.notfound", "-3000", "Qeth::Extension::CertificateManager_pkcs11::sign", -1},
        {R"({"action":"sign","certId":"{\"id\":\"AB\",","hashAlgorithm":"sha1","data":[{"values":["AB"]}]})",
         "json.invalid", "-101", "Qeth::Extension::RequestHandler::parseJson", 1411},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        RequestHandler handler;
        // processRequest does not throw. It turns the raise into an answer whose action is
        // "marvoset_error", with the code given as text.
        const Json::Value answer = handler.processRequest(c.request, "id_unknown");
        EXPECT_EQ(answer["action"].asString(), "marvoset_error");
        EXPECT_EQ(answer["key"].asString(), c.key);
        EXPECT_EQ(answer["code"].asString(), c.code);
        EXPECT_EQ(answer["where"]["function"].asString(), c.function);
        // A line of -1 skips this check for the token signer's raise.
        if (c.line >= 0) {
            EXPECT_EQ(answer["where"]["line"].asInt(), c.line);
        }
    }
}

TEST(ExportRequestTest, PasswordAndCertIdAreRequiredAndThePasswordBecomesWindows1252)
{
    const std::string function = "Qeth::Extension::RequestHandler::validateExportCertificate";
    {
        RequestHandler handler;
        // A missing certId and a missing password raise at different positions of
        // validateExportCertificate.
        expectReading(handler, R"({"action":"export_certificate","certId":"AB"})",
                      Raise{"request.json.parameters.incomplete", -2102, function, 426, ""});
    }
    {
        RequestHandler handler;
        expectReading(handler, R"({"action":"export_certificate","password":"x"})",
                      Raise{"request.json.parameters.incomplete", -2102, function, 428, ""});
    }
    RequestHandler empty;
    // An empty password is accepted as given.
    empty.readRequest(R"({"action":"export_certificate","certId":"AB","password":""})");
    EXPECT_EQ(empty.password, "");
    RequestHandler accented;
    accented.readRequest(R"({"action":"export_certificate","certId":"AB","password":"sé€Ÿÿ","outputDataFormat":"base64"})");
    // Each character becomes its Windows-1252 byte: é is E9, € is 80, Ÿ is 9F and ÿ is FF.
    EXPECT_EQ(accented.password, "s\xE9\x80\x9F\xFF");
    EXPECT_EQ(accented.outputDataFormat, Qeth::Extension::BASE64);
}

TEST(ReadersAnswerTest, OneElementPerReaderWithSlashesOfTheCardNameAsDashes)
{
    RequestHandler handler;
    handler.tabid = 7;
    // Even with no readers the answer carries an empty "readers" array and the tab id.
    const Json::Value none = handler.buildReadersResponse({});
    EXPECT_EQ(RequestHandler::toCompactJson(none), R"({"action":"marvoset_list_readers","readers":[],"tabid":7})");
    // The fourth field of each reader tuple does not appear in the answer. The slashes of the card
    // name become dashes in "device".
    const Json::Value answer = handler.buildReadersResponse(
        {{"Leitora A", "Cartao/Modelo/2", "CSP do Cartao", true}, {"Leitora B", "Outro", "", false}});
    // Members print in key order, which is why "device" comes first.
    EXPECT_EQ(RequestHandler::toCompactJson(answer["readers"]),
              R"([{"device":"Cartao-Modelo-2","name":"Leitora A","provider":"CSP do Cartao"},)"
              R"({"device":"Outro","name":"Leitora B","provider":""}])");
}

class CertificateEntryTest : public CryptFixture {};

TEST_F(CertificateEntryTest, EveryMemberOfAnIcpBrasilNaturalPersonCertificate)
{
    // A fixed zone makes the shown dates reproducible. They must still show the digits the
    // certificate holds.
    const ScopedTimeZone zone("America/Sao_Paulo");
    const Issued authority = TestPki::selfSigned(CertSpec::authority("AC Raiz Teste"));
    CertSpec spec = CertSpec::endEntity("/C=BR/O=ICP-Brasil/OU=Unidade A/OU=Unidade B/L=Recife/ST=PE/CN=MARIA DA SILVA");
    // One UTCTime and one GeneralizedTime, so both forms are read.
    spec.notBeforeText = "240305070809Z";
    spec.notAfterText = "20270102030405Z";
    spec.serial = {0x0A, 0x1B, 0x2C};
    spec.policies = {"2.16.76.1.2.3.1"};
    // The entry's birthDate "01021980" and cpf "12345678901" come from this value's first 19
    // characters. Its rg "MG1234567890123" follows after 30 characters.
    spec.otherNames.push_back({"2.16.76.1.3.1", V_ASN1_OCTET_STRING, "010219801234567890198765432100MG1234567890123SSPMG"});
    spec.emails = {"maria@example.com.br"};
    const Issued leaf = TestPki::issue(spec, authority);
    const Certificado certificate(leaf.der());

    // The verifier is given the authority's SHA-1. The authority is also put in Root, and the
    // entry must come out trusted.
    std::shared_ptr<Qeth::Extension::CertificateVerifier> trusting =
        std::make_shared<Qeth::Extension::CertificateVerifier_Window>(std::vector<std::vector<unsigned char>>{sha1(authority.der())});
    addTo(L"Root", authority);
    RequestHandler handler;
    const Json::Value entry = handler.buildCertificateEntry(certificate, trusting);
    Json::Value expected;
    expected["cpf"] = "12345678901";
    expected["cnpj"] = "";
    expected["rg"] = "MG1234567890123";
    expected["icpBrasil"] = true;
    expected["birthDate"] = "01021980";
    expected["name"] = "MARIA DA SILVA";
    const std::pair<const char*, const char*> parts[] = {
        {"Common Name", "MARIA DA SILVA"}, {"Organization Name", "ICP-Brasil"}, {"Organizational Unit Name", "Unidade A"},
        {"Organizational Unit Name", "Unidade B"}, {"Locality Name", "Recife"}, {"State or Province Name", "PE"},
        {"Country Name", "BR"}};
    for (const auto& [type, value] : parts) {
        Json::Value part;
        part["type"] = type;
        part["value"] = value;
        expected["subject"].append(part);
    }
    expected["email"] = "maria@example.com.br";
    expected["issuer"] = "AC Raiz Teste";
    expected["keyLength"] = 2048;
    // The dates show the digits the certificate holds, read in the local zone.
    expected["issueDate"] = "05/03/2024 07:08:09";
    expected["expirationDate"] = "02/01/2027 03:04:05";
    // The type comes from the same conversion the entry uses, so this test does not pin its text.
    expected["certificateType"] = Qeth::Extension::certificateTypeToString(certificate.obtemTipoCertificado());
    expected["serialNumber"] = "0A1B2C";
    expected["certificateData"] = Qeth::Base::UtilConversor::binToBase64(Qeth::Base::ByteBuffer(leaf.der()));
    expected["trusted"] = true;
    expected["validity"] = "VALID";
    expected["authorityKeyIdentifier"] = hexUpper(certificate.obtemAuthorityKeyIdentifier());
    expected["subjectKeyIdentifier"] = hexUpper(certificate.obtemSubjectKeyIdentifier());
    expected["certId"] = leaf.thumbprint();
    // Comparing compact texts checks every member and value at once. The member count must match
    // too.
    EXPECT_EQ(RequestHandler::toCompactJson(entry), RequestHandler::toCompactJson(expected));
    // Guards against a comparison of two empty identifiers passing trivially.
    EXPECT_FALSE(expected["authorityKeyIdentifier"].asString().empty());
}

namespace {

// The DER of a self-signed certificate whose subject (and issuer) the name text of the test PKI
// cannot state: its parts in order, an empty value included, re-signed with the certificate's key.
Bytes withSubject(const Issued& selfSigned, const std::vector<std::pair<const char*, const char*>>& parts)
{
    // A duplicate, so the issued certificate keeps its original name.
    std::unique_ptr<X509, decltype(&X509_free)> copy(X509_dup(selfSigned.certificate.get()), X509_free);
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
    for (const auto& [field, value] : parts)
        EXPECT_EQ(X509_NAME_add_entry_by_txt(name.get(), field, V_ASN1_UTF8STRING,
                                             reinterpret_cast<const unsigned char*>(value), -1, -1, 0),
                  1);
    X509_set_subject_name(copy.get(), name.get());
    // Issuer and subject stay equal, so the certificate remains self-signed.
    X509_set_issuer_name(copy.get(), name.get());
    // Changing the names invalidates the old signature, so the copy is signed again with the same
    // key.
    EXPECT_GT(X509_sign(copy.get(), selfSigned.key.get(), EVP_sha256()), 0);
    unsigned char* der = nullptr;
    const int length = i2d_X509(copy.get(), &der);
    // A failed encoding returns a negative length, which yields an empty result instead of a bad
    // range.
    Bytes bytes(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return bytes;
}

}  // namespace

TEST_F(CertificateEntryTest, UnusualCertificatesStillGiveEveryMember)
{
    const ScopedTimeZone zone("UTC");
    const auto verifier = std::make_shared<Qeth::Extension::CertificateVerifier_Window>();
    // An e-mail address in the name, an empty organization and an empty unit between two others.
    const std::vector<std::pair<const char*, const char*>> parts = {
        {"CN", "ANA"}, {"emailAddress", "ana@example.com.br"}, {"O", ""}, {"OU", "Unidade A"}, {"OU", ""},
        {"OU", "Unidade B"}, {"C", "BR"}};
    // The empty organisation and the empty unit are left out. The e-mail address in the name is
    // kept as its own part.
    const char* const expectedSubject =
        R"([{"type":"Common Name","value":"ANA"},{"type":"Email address","value":"ana@example.com.br"},)"
        R"({"type":"Organizational Unit Name","value":"Unidade A"},)"
        R"({"type":"Organizational Unit Name","value":"Unidade B"},{"type":"Country Name","value":"BR"}])";
    const struct {
        const char* notAfter;
        const char* expirationDate;
    } cases[] = {
        // A GeneralizedTime that the platform's time cannot hold is shown as the certificate writes it.
        {"99991231235959Z", "31/12/9999 23:59:59"},
        {"491231235959Z", "31/12/2049 23:59:59"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notAfter);
        CertSpec spec = CertSpec::bare("ANA");
        spec.notBeforeText = "240305070809Z";
        spec.notAfterText = c.notAfter;
        // An elliptic-curve key, whose size the entry cannot read.
        const Certificado certificate(withSubject(TestPki::selfSigned(spec, TestPki::newEcKey()), parts));
        LogCapture log;
        RequestHandler handler;
        const Json::Value entry = handler.buildCertificateEntry(certificate, verifier);
        // The same 20 members as the full ICP-Brasil entry, even for this certificate.
        EXPECT_EQ(entry.getMemberNames().size(), 20u) << RequestHandler::toCompactJson(entry);
        EXPECT_EQ(RequestHandler::toCompactJson(entry["subject"]), expectedSubject);
        EXPECT_EQ(entry["name"].asString(), "ANA");
        EXPECT_EQ(entry["issuer"].asString(), "ANA");
        // The e-mail member is the ICP-Brasil data's, which this certificate has none of.
        EXPECT_EQ(entry["email"].asString(), "");
        EXPECT_EQ(entry["issueDate"].asString(), "05/03/2024 07:08:09");
        EXPECT_EQ(entry["expirationDate"].asString(), c.expirationDate);
        // The size is 0, and the public-key constructor's exception is logged. The log line must
        // start with the text below.
        EXPECT_EQ(entry["keyLength"].asInt(), 0);
        const std::vector<std::string> lines = log.messages();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("Qeth::Extension::ChavePublica::ChavePublica:44: EXCEPTION: ", 0) == 0;
        })) << testing::PrintToString(lines);
    }
}

TEST_F(CertificateEntryTest, NamesAndIcpBrasilDataAreReadBeforeTheVerdict)
{
    CertSpec spec = CertSpec::endEntity("JOAO DA SILVA");
    // 30 characters: the cut of the registry number fails, and says so in the log.
    spec.otherNames.push_back({"2.16.76.1.3.1", V_ASN1_OCTET_STRING, "010219801234567890198765432100"});
    addTo(L"MY", TestPki::selfSigned(spec));
    // The verdict fails: the ICP-Brasil data's line is in the log already, before the error's.
    const Qeth::Platform::FaultInjection::Scoped fault("CertGetCertificateChain", static_cast<DWORD>(E_OUTOFMEMORY));
    LogCapture log;
    RequestHandler handler;
    const Json::Value answer = handler.processRequest(R"({"action":"list_certificates","tabid":1})", "id_unknown");
    EXPECT_EQ(answer["key"].asString(), "certificateChain.construct") << RequestHandler::toCompactJson(answer);
    const std::vector<std::string> lines = log.messages();
    // Returns the index of the first line holding the text, or lines.size() when no line does.
    const auto position = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(text) != std::string::npos; }) -
               lines.begin();
    };
    const auto icpBrasil = position("Qeth::Extension::IcpBrasilExtension::readRegistroGeral: ");
    const auto error = position("certificateChain.construct");
    // Together with the next check, this also proves both lines were logged: error lies inside the
    // log and icpBrasil comes before it.
    EXPECT_LT(icpBrasil, error) << testing::PrintToString(lines);
    EXPECT_LT(error, static_cast<long>(lines.size())) << testing::PrintToString(lines);
}
