// The certificate actions through the built host, as a browser sends them: the stores of the
// host's private data root filled with qeth-certstore, tokens of SoftHSM2, signatures and PKCS#12
// files checked with OpenSSL.
#include "DxSafeOnHost.h"
#include "ModuleRegistration.h"
#include "ScopedEnvironment.h"
#include "SoftHsmToken.h"
#include "SourceLine.h"
#include "StoreSetup.h"
#include "tests/support/TokenProbe.h"
#include "tests/support/AnswerLimit.h"
#include "tests/support/HostRunner.h"

#include "base/UtilConversor.h"
#include "platform/crypt32/WinCrypt.h"
#include "x509/UtilCrypt.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <utility>

using namespace Qeth::Test;

namespace {

// Drives the built host with JSON requests, the way a browser sends them, and checks its answers
// for listing certificates, signing in the English and Portuguese dialects, and PKCS#12 export.
// Before each test the fixture creates a data root inside the host's directory and points
// QETH_PLATFORM_ROOT at it. The stores, module registrations and card CSP table that the helpers
// write there are then what the host reads. Token tests use SoftHSM2 and are skipped when it is
// absent. Signatures are verified with OpenSSL against the signer's key, exported files are opened
// with the password as the user typed it, and several tests also search the host's log for what it
// must or must not record.
std::string hexLower(const Bytes& bytes)
{
    // The cast to unsigned char keeps std::tolower defined for every byte value, and the hex
    // digits of hexUpper only change case. For example, bytes {0x0A, 0xBF} give "0abf".
    std::string text = hexUpper(bytes);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Turns the host's Base64 text back into Bytes, so it can be compared with DER or passed to the
// OpenSSL checks.
Bytes fromBase64(const std::string& text) { return bytesOf(Qeth::Base::UtilConversor::base64ToBin(text)); }

// The hexadecimal counterpart, used for signatures and exports that come back in the host's
// default hex output.
Bytes fromHex(const std::string& text) { return bytesOf(Qeth::Base::UtilConversor::hexToBin(text)); }

// These are the payloads the signing tests use. Raw input sends the payload's bytes as lower-case
// hex, hash input sends the hex of its digest, and each signature is verified against digestOf the
// same payload.
const Bytes data1 = {'c', 'o', 'n', 't', 'r', 'a', 't', 'o'};
const Bytes data2 = {'r', 'e', 'c', 'i', 'b', 'o'};

// gtest builds a new fixture for each TEST_F, so SetUp and its environment setting come before
// every test body.
class CertificateActionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The host's data root, also for what the test puts there through the layer.
        platformRoot = host.directory() + "/platform";
        // create_directories makes any missing parents and succeeds when the folder already
        // exists. The store helpers write beneath this path.
        std::filesystem::create_directories(platformRoot);
        // platformRoot is declared before rootSetting, so it is destroyed after it, and the
        // pointer passed here stays valid while the setting lives. The optional lets the setting
        // be built here, once the path is known.
        rootSetting.emplace("QETH_PLATFORM_ROOT", platformRoot.c_str());
    }
    // `count` certificates of one authority in "MY".
    void addManyToMy(int count) const
    {
        // Every holder is issued by this one authority and shares TestPki::sharedKey. Only the
        // names "TITULAR 0", "TITULAR 1", … differ, yet that still gives each certificate its own
        // thumbprint, which the paging test's count of distinct certIds needs.
        const Issued authority = TestPki::selfSigned(CertSpec::authority("AC Emissora"));
        std::vector<Issued> many;
        for (int i = 0; i < count; ++i)
            many.push_back(TestPki::issue(CertSpec::bare("TITULAR " + std::to_string(i)), authority, TestPki::sharedKey()));
        addCertificates(platformRoot, "MY", many);
    }
    // Runs the host executable; its directory holds the data root and its log is read back by the
    // tests.
    HostRunner host;
    std::string platformRoot;
    // Member destruction runs in reverse order, so this setting goes before platformRoot and host.
    std::optional<ScopedEnvironment> rootSetting;
};

}  // namespace

// With no control object the answer holds only the certificates. With one, it adds control and
// hasNext even when the store is empty.
TEST_F(CertificateActionsTest, ListOfAnEmptyStore)
{
    EXPECT_EQ(compact(host.ask(R"({"action":"list_certificates","tabid":3})")),
              R"({"action":"list_certificates","certificates":[],"tabid":3})");
    // Page 0 comes back as page 1, with the default size of 200.
    EXPECT_EQ(compact(host.ask(R"({"action":"list_certificates","tabid":3,"control":{"page":0}})")),
              R"({"action":"list_certificates","certificates":[],"control":{"page":1,"size":200},"hasNext":false,"tabid":3})");
}

// Four entries are expected: the PFX import and the three certificates in "MY". The two
// authorities placed in "Root" and "CA" are not listed.
TEST_F(CertificateActionsTest, ListOfCertificatesOfBothKindsWithTheirVerdicts)
{
    const Issued trustedRoot = TestPki::selfSigned(CertSpec::authority("AC Raiz Confiavel"));
    const Issued untrustedRoot = TestPki::selfSigned(CertSpec::authority("AC Raiz Desconhecida"));
    CertSpec icpSpec = CertSpec::endEntity("JOSE DE SOUZA");
    // The expected birth date 31121975 and CPF 11122233344 are the opening digits of this value,
    // and the expected RG SP1234567890123 also appears inside it.
    icpSpec.otherNames.push_back({"2.16.76.1.3.1", V_ASN1_OCTET_STRING, "311219751112223334455566677788SP1234567890123SSPSP"});
    icpSpec.emails = {"jose@example.com.br"};
    const Issued icp = TestPki::issue(icpSpec, trustedRoot, TestPki::newRsaKey());
    CertSpec companySpec = CertSpec::endEntity("EMPRESA LTDA");
    // The CNPJ is expected exactly as this value holds it. The CPF 12345678901 and birth date
    // 01021980 expected for this entry appear in the 2.16.76.1.3.4 value that follows.
    companySpec.otherNames.push_back({"2.16.76.1.3.3", V_ASN1_OCTET_STRING, "12345678000199"});
    companySpec.otherNames.push_back({"2.16.76.1.3.4", V_ASN1_OCTET_STRING, "010219801234567890198765432100MG1234567890123SSPMG"});
    const Issued company = TestPki::issue(companySpec, untrustedRoot);
    CertSpec expiredSpec = CertSpec::endEntity("VENCIDO");
    // The validity window closed two days ago, which the answer reports as INVALID_EXPIRED.
    expiredSpec.notBefore = daysFromNow(-60);
    expiredSpec.notAfter = daysFromNow(-2);
    const Issued expired = TestPki::issue(expiredSpec, trustedRoot);
    const Issued plain = TestPki::issue(CertSpec::bare("SIMPLES"), untrustedRoot);
    // The trusted verdicts below are true under the authority in "Root" and false under the one in
    // "CA". Trust therefore follows the store of the root, not just its presence in some store.
    addCertificates(platformRoot, "Root", {trustedRoot});
    addCertificates(platformRoot, "CA", {untrustedRoot});
    // The PFX import puts the certificate in with its private key. It is listed alongside the
    // certificates added directly to "MY".
    importPfx(platformRoot, icp);
    addCertificates(platformRoot, "MY", {company, expired, plain});

    const Json::Value answer =
        host.ask(R"({"action":"list_certificates","tabid":1,"outputDataFormat":"hexadecimal"})");
    ASSERT_EQ(answer["certificates"].size(), 4u) << compact(answer);
    EXPECT_FALSE(answer.isMember("control"));
    EXPECT_FALSE(answer.isMember("hasNext"));
    std::map<std::string, Json::Value> byName;
    for (const Json::Value& entry : answer["certificates"]) {
        byName[entry["name"].asString()] = entry;
        // Every store entry has exactly 20 members and none of them is pkcs11. Missing values,
        // such as SIMPLES's email, come as empty strings rather than absent members.
        EXPECT_EQ(entry.getMemberNames().size(), 20u) << compact(entry);
        EXPECT_FALSE(entry.isMember("pkcs11"));
        // The certId is the 40-character thumbprint, which the loop below compares with
        // Issued::thumbprint.
        EXPECT_EQ(entry["certId"].asString().size(), 40u);
        EXPECT_FALSE(entry["icpBrasil"].asBool());  // no root of the build here
    }
    // Each row holds a reference to a local Issued of this test, which outlives the loop.
    struct Expected {
        const Issued& issued;
        const char* name;
        bool trusted;
        const char* validity;
        const char* cpf;
        const char* cnpj;
        const char* birthDate;
    };
    for (const Expected& e : {Expected{icp, "JOSE DE SOUZA", true, "VALID", "11122233344", "", "31121975"},
                              Expected{company, "EMPRESA LTDA", false, "VALID", "12345678901", "12345678000199", "01021980"},
                              Expected{expired, "VENCIDO", true, "INVALID_EXPIRED", "", "", ""},
                              Expected{plain, "SIMPLES", false, "VALID", "", "", ""}}) {
        SCOPED_TRACE(e.name);
        const Json::Value& entry = byName[e.name];
        EXPECT_EQ(entry["certId"].asString(), e.issued.thumbprint());
        EXPECT_EQ(fromBase64(entry["certificateData"].asString()), e.issued.der());
        EXPECT_EQ(entry["trusted"].asBool(), e.trusted);
        EXPECT_EQ(entry["validity"].asString(), e.validity);
        EXPECT_EQ(entry["cpf"].asString(), e.cpf);
        EXPECT_EQ(entry["cnpj"].asString(), e.cnpj);
        EXPECT_EQ(entry["birthDate"].asString(), e.birthDate);
        // All four keys here are expected to be 2048 bits, both the one from newRsaKey and those
        // TestPki::issue supplies when no key is passed.
        EXPECT_EQ(entry["keyLength"].asInt(), 2048);
    }
    EXPECT_EQ(byName["JOSE DE SOUZA"]["email"].asString(), "jose@example.com.br");
    EXPECT_EQ(byName["JOSE DE SOUZA"]["rg"].asString(), "SP1234567890123");
    EXPECT_EQ(byName["SIMPLES"]["authorityKeyIdentifier"].asString(), "");
    EXPECT_EQ(byName["SIMPLES"]["email"].asString(), "");
}

// The expected order is common name, email, organisation, units, locality, state, country,
// whatever order the name string gives.
TEST_F(CertificateActionsTest, TheSubjectsPartsComeInTheirFixedOrderWhateverTheNamesOrder)
{
    // Every part present, written in the certificate in the reverse of the entry's order; the two
    // units keep the name's own order.
    const Issued holder = TestPki::selfSigned(CertSpec::endEntity(
        "/C=BR/ST=PE/L=Recife/OU=Unidade B/OU=Unidade A/O=Empresa Exemplo/emailAddress=ana@example.com.br/CN=ANA"));
    addCertificates(platformRoot, "MY", {holder});

    const Json::Value answer = host.ask(R"({"action":"list_certificates","tabid":1})");
    ASSERT_EQ(answer["certificates"].size(), 1u) << compact(answer);
    // The two units come out as B then A, the order in which they stand in the name string.
    EXPECT_EQ(compact(answer["certificates"][0]["subject"]),
              R"([{"type":"Common Name","value":"ANA"},)"
              R"({"type":"Email address","value":"ana@example.com.br"},)"
              R"({"type":"Organization Name","value":"Empresa Exemplo"},)"
              R"({"type":"Organizational Unit Name","value":"Unidade B"},)"
              R"({"type":"Organizational Unit Name","value":"Unidade A"},)"
              R"({"type":"Locality Name","value":"Recife"},)"
              R"({"type":"State or Province Name","value":"PE"},)"
              R"({"type":"Country Name","value":"BR"}])");
}

TEST_F(CertificateActionsTest, ListOf450CertificatesInPages)
{
    // With the default size of 200, the 450 certificates fill pages 0 and 1, leave 50 for page 2,
    // and nothing for page 3.
    addManyToMy(450);

    std::set<std::string> seen;
    struct Page {
        int page;
        std::size_t entries;
        bool hasNext;
    };
    // Each row gives the requested page, the entries expected on it and the expected hasNext.
    for (const Page& p : {Page{0, 200, true}, Page{1, 200, true}, Page{2, 50, false}, Page{3, 0, false}}) {
        SCOPED_TRACE(p.page);
        const Json::Value answer =
            host.ask(R"({"action":"list_certificates","tabid":2,"control":{"page":)" + std::to_string(p.page) + "}}");
        EXPECT_EQ(answer["certificates"].size(), p.entries);
        // The control member echoes the request's page plus one. For example, page 2 answers
        // {"page":3,"size":200}.
        EXPECT_EQ(compact(answer["control"]), R"({"page":)" + std::to_string(p.page + 1) + R"(,"size":200})");
        EXPECT_EQ(answer["hasNext"].asBool(), p.hasNext);
        for (const Json::Value& entry : answer["certificates"]) seen.insert(entry["certId"].asString());
    }
    // The set collects certIds across all four pages, so 450 distinct values shows the pages
    // neither overlap nor skip an entry.
    EXPECT_EQ(seen.size(), 450u);
    // A page size that divides the list leaves no page after the last; a negative size is taken
    // as an unsigned number: one page holds everything.
    const Json::Value exact = host.ask(R"({"action":"list_certificates","tabid":2,"control":{"page":1,"size":225}})");
    EXPECT_EQ(exact["certificates"].size(), 225u);
    EXPECT_FALSE(exact["hasNext"].asBool());
    // No page is given here, and control answers page 1, so a missing page is taken as page 0.
    const Json::Value negative = host.ask(R"({"action":"list_certificates","tabid":2,"control":{"size":-1}})");
    EXPECT_EQ(negative["certificates"].size(), 450u);
    EXPECT_EQ(compact(negative["control"]), R"({"page":1,"size":-1})");
    EXPECT_FALSE(negative["hasNext"].asBool());
}

TEST_F(CertificateActionsTest, AListTooLargeForTheBrowserIsTheSizeErrorAndItsPagesPass)
{
    addManyToMy(800);

    // Two pages of 400 fit; the whole list, their entries in one answer, does not.
    Json::Value whole;
    // Rebuilt with the same three members as the host's full answer, so that its compact UTF-8
    // length is the size the expected error reports.
    whole["action"] = "list_certificates";
    whole["tabid"] = 2;
    whole["certificates"] = Json::Value(Json::arrayValue);
    for (int page = 0; page < 2; ++page) {
        const Json::Value answer =
            host.ask(R"({"action":"list_certificates","tabid":2,"control":{"size":400,"page":)" + std::to_string(page) + "}}");
        // On failure, prints the error key the host answered with instead of certificates.
        ASSERT_EQ(answer["certificates"].size(), 400u) << answer["key"];
        for (const Json::Value& entry : answer["certificates"]) whole["certificates"].append(entry);
    }
    const std::size_t size = compactUtf8(whole).size();
    // Makes sure the full list really passes the limit, so the next check tests the error path.
    ASSERT_GT(size, browserAnswerLimit);
    // Without control the host would send all 800 entries. Instead it answers with tooLargeAnswer,
    // built from that measured size and tab 2.
    EXPECT_EQ(compactUtf8(host.ask(R"({"action":"list_certificates","tabid":2})")),
              compactUtf8(tooLargeAnswer(size, 2)));
}

TEST_F(CertificateActionsTest, TokenCertificatesAreListedAndSignedThroughTheirCertId)
{
    // GTEST_SKIP ends the test body here, so the token setup that follows needs SoftHSM2.
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    SoftHsmToken token;
    const Issued authority = TestPki::selfSigned(CertSpec::authority("AC do Token"));
    const Issued leaf = TestPki::issue(CertSpec::endEntity("TITULAR DO TOKEN"), authority, TestPki::newRsaKey());
    // Key and certificate share the id 0A1B, which the answer reports as keyId.
    token.writePrivateKey(leaf.key.get(), "0A1B", "assinatura");
    token.writeCertificate(leaf.der(), "0A1B", "assinatura");
    // The authority goes on the token with id 0C and no private key. Only one certificate is
    // expected back, so it is not listed.
    token.writeCertificate(authority.der(), "0C", "ac");
    // Supplies the token's user PIN to the host for the rest of this test.
    ScopedEnvironment typed("QETH_PINPAD_PIN", SoftHsmToken::userPin);
    ScopedEnvironment readyOnly("QETH_PINPAD_INITIALISED_ONLY", "1");
    const std::string module = QETH_PINPAD_MODULE;
    // The module is registered under the data root and also named in the request's pkcs11Paths.
    registerModule(platformRoot, module);

    Json::Value request;
    request["action"] = "list_certificates";
    request["tabid"] = 4;
    // A path that does not exist comes first. The host logs its attempt to initialise it and goes
    // on to the real module.
    request["pkcs11Paths"].append("/nao/existe/modulo.so");
    request["pkcs11Paths"].append(module);
    const Json::Value answer = host.ask(compact(request));
    ASSERT_EQ(answer["certificates"].size(), 1u) << compact(answer);
    const Json::Value& entry = answer["certificates"][0];
    EXPECT_EQ(compact(entry["pkcs11"]), R"([{"keyId":"0A1B","modulePath":")" + module + R"("}])");
    // For a token certificate, the certId is the compact text of a JSON object holding the
    // thumbprint, keyId and modulePath.
    EXPECT_EQ(entry["certId"].asString(),
              R"({"id":")" + leaf.thumbprint() + R"(","keyId":"0A1B","modulePath":")" + module + R"("})");
    EXPECT_NE(host.log().find("Initializing PKCS#11 module at: /nao/existe/modulo.so"), std::string::npos);

    Json::Value sign;
    sign["action"] = "sign";
    sign["tabid"] = 4;
    // Passing that certId back unchanged sends the signature to the token's key.
    sign["certId"] = entry["certId"];
    sign["hashAlgorithm"] = "sha256";
    // With no inputType, the lower-case hex of data1 is raw data that the host hashes with
    // SHA-256. The signature comes back in hex.
    sign["data"][0]["values"].append(hexLower(data1));
    const Json::Value signed_ = host.ask(compact(sign));
    ASSERT_EQ(signed_["assinaturas"].size(), 1u) << compact(signed_);
    EXPECT_TRUE(verifyRsaDigest(leaf.key.get(), EVP_sha256(), digestOf(EVP_sha256(), data1),
                                fromHex(signed_["assinaturas"][0]["hashes"][0].asString())));
}

TEST_F(CertificateActionsTest, StoreCertificatesComeFirstAndAKeyOfUnknownSizeKeepsTheList)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    SoftHsmToken token;
    const Issued authority = TestPki::selfSigned(CertSpec::authority("AC Mista"));
    // A 1024-bit token key makes its keyLength differ from the store's 2048-bit one.
    const Issued onToken = TestPki::issue(CertSpec::endEntity("NO TOKEN"), authority, TestPki::newRsaKey(1024));
    token.writePrivateKey(onToken.key.get(), "0A1B", "assinatura");
    token.writeCertificate(onToken.der(), "0A1B", "assinatura");
    const Issued rsa = TestPki::issue(CertSpec::endEntity("RSA NA LOJA"), authority, TestPki::sharedKey());
    // The size of an elliptic-curve key is not read: its entry says 0 and the list goes on.
    const Issued ec = TestPki::issue(CertSpec::endEntity("CURVA ELIPTICA"), authority, TestPki::newEcKey());
    // The order inside the store is not checked: the first two entries are compared through a map
    // keyed by name.
    addCertificates(platformRoot, "MY", {ec, rsa});
    ScopedEnvironment typed("QETH_PINPAD_PIN", SoftHsmToken::userPin);
    ScopedEnvironment readyOnly("QETH_PINPAD_INITIALISED_ONLY", "1");

    Json::Value request;
    request["action"] = "list_certificates";
    request["tabid"] = 12;
    registerModule(platformRoot, QETH_PINPAD_MODULE);
    request["pkcs11Paths"].append(QETH_PINPAD_MODULE);
    const Json::Value answer = host.ask(compact(request));
    ASSERT_EQ(answer["certificates"].size(), 3u) << compact(answer);
    std::map<std::string, int> storeKeyLengths;
    // Store entries come first: the first two carry no pkcs11 member and have the usual 20
    // members.
    for (Json::ArrayIndex i = 0; i < 2; ++i) {
        const Json::Value& entry = answer["certificates"][i];
        EXPECT_FALSE(entry.isMember("pkcs11")) << compact(entry);
        EXPECT_EQ(entry.getMemberNames().size(), 20u) << compact(entry);
        storeKeyLengths[entry["name"].asString()] = entry["keyLength"].asInt();
    }
    // The elliptic-curve entry reports keyLength 0, while the RSA one beside it keeps its 2048.
    EXPECT_EQ(storeKeyLengths, (std::map<std::string, int>{{"CURVA ELIPTICA", 0}, {"RSA NA LOJA", 2048}}));
    const Json::Value& last = answer["certificates"][2];
    EXPECT_EQ(last["name"].asString(), "NO TOKEN");
    EXPECT_EQ(last["pkcs11"].size(), 1u);
    EXPECT_EQ(last["keyLength"].asInt(), 1024);
    // The failure to size the EC key is logged as an exception from ChavePublica, while the
    // listing still completes.
    EXPECT_NE(host.log().find("Qeth::Extension::ChavePublica::ChavePublica:44: EXCEPTION: "), std::string::npos);
}

TEST_F(CertificateActionsTest, SignWithAStoreCertificateInBothDialects)
{
    const Issued signer = TestPki::selfSigned(CertSpec::endEntity("SIGNATARIO"));
    // Importing the PFX gives the store the private key that the sign actions need.
    importPfx(platformRoot, signer);
    const std::string certId = signer.thumbprint();

    // English: hash input, one nonce at the top and on the first item only.
    const Json::Value english = host.ask(
        R"({"action":"sign","tabid":5,"certId":")" + certId + R"(","nonce":"pedido","inputType":"hash",
            "hashAlgorithm":"sha256","outputDataFormat":"base64",
            "data":[{"nonce":"um","values":[")" + hexLower(digestOf(EVP_sha256(), data1)) + R"(",")" +
        hexLower(digestOf(EVP_sha256(), data2)) + R"("]},
                    {"hashAlgorithm":"sha1","values":[")" + hexUpper(digestOf(EVP_sha1(), data1)) + R"("]}]})");
    // Both dialects answer under "assinaturas", one element per data item, each with one signature
    // per value.
    ASSERT_EQ(english["assinaturas"].size(), 2u) << compact(english);
    EXPECT_EQ(english["action"].asString(), "sign");
    EXPECT_EQ(english["nonce"].asString(), "pedido");
    EXPECT_EQ(english["assinaturas"][0]["nonce"].asString(), "um");
    EXPECT_FALSE(english["assinaturas"][1].isMember("nonce"));
    ASSERT_EQ(english["assinaturas"][0]["hashes"].size(), 2u);
    EXPECT_TRUE(verifyRsaDigest(signer.key.get(), EVP_sha256(), digestOf(EVP_sha256(), data1),
                                fromBase64(english["assinaturas"][0]["hashes"][0].asString())));
    EXPECT_TRUE(verifyRsaDigest(signer.key.get(), EVP_sha256(), digestOf(EVP_sha256(), data2),
                                fromBase64(english["assinaturas"][0]["hashes"][1].asString())));
    EXPECT_TRUE(verifyRsaDigest(signer.key.get(), EVP_sha1(), digestOf(EVP_sha1(), data1),
                                fromBase64(english["assinaturas"][1]["hashes"][0].asString())));

    // Portuguese: raw input (the default), hashed by the host; hexadecimal output in upper case.
    const Json::Value portuguese = host.ask(
        R"({"action":"sign_portugues","tabid":5,"certId":")" + certId + R"(","algoritmoHash":"sha512",
            "formatoDadosEntrada":"base64","assinaturas":[{"hashes":["Y29udHJhdG8="]}]})");
    ASSERT_EQ(portuguese["assinaturas"].size(), 1u) << compact(portuguese);
    EXPECT_EQ(portuguese["action"].asString(), "sign_portugues");
    EXPECT_FALSE(portuguese.isMember("nonce"));
    const std::string hex = portuguese["assinaturas"][0]["hashes"][0].asString();
    // The string survives a round trip through fromHex and hexUpper only if its digits are already
    // upper case.
    EXPECT_EQ(hex, hexUpper(fromHex(hex)));
    EXPECT_TRUE(verifyRsaDigest(signer.key.get(), EVP_sha512(), digestOf(EVP_sha512(), data1), fromHex(hex)));
}

TEST_F(CertificateActionsTest, ASignAnswerTooLargeForTheBrowserIsTheSizeError)
{
    // 4100 signatures of a 1024-bit key, 256 hexadecimal digits each, pass the browser's limit.
    const Issued signer = TestPki::selfSigned(CertSpec::endEntity("SIGNATARIO"), TestPki::newRsaKey(1024));
    importPfx(platformRoot, signer);
    const std::size_t count = 4100;
    Json::Value request;
    request["action"] = "sign";
    request["tabid"] = 12;
    request["certId"] = signer.thumbprint();
    request["hashAlgorithm"] = "sha256";
    request["inputType"] = "hash";
    // The same upper-case digest is repeated 4100 times in one item.
    for (std::size_t i = 0; i < count; ++i) request["data"][0]["values"].append(hexUpper(digestOf(EVP_sha256(), data1)));
    const std::string head = R"({"action":"sign","assinaturas":[{"hashes":[)";
    const std::string tail = R"(]}],"tabid":12})";
    // Each signature is 256 digits plus two quotes, with count − 1 commas between them: 4100 × 258
    // + 4099 = 1,061,899 characters, plus the head and tail.
    const std::size_t size = head.size() + count * (256 + 2) + (count - 1) + tail.size();
    ASSERT_GT(size, browserAnswerLimit);
    // host.run shows the raw framed output and the exit code. The host ends normally, and its
    // whole output is one frame holding the size error.
    const Qeth::Tools::HostRun run = host.run(Qeth::Tools::frame(compact(request)));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, Qeth::Tools::frame(compactUtf8(tooLargeAnswer(size, 12))));
}

TEST_F(CertificateActionsTest, AFailureInTheMiddleAnswersTheErrorAlone)
{
    const Issued signer = TestPki::selfSigned(CertSpec::endEntity("SIGNATARIO"));
    importPfx(platformRoot, signer);
    // The first item is a valid SHA-256 digest, while "AB" is a single byte and not one. The whole
    // request fails, with no partial signatures.
    const Json::Value answer = host.ask(R"({"action":"sign","tabid":6,"certId":")" + signer.thumbprint() +
                                        R"(","inputType":"hash","hashAlgorithm":"sha256","data":[{"values":[")" +
                                        hexLower(digestOf(EVP_sha256(), data1)) + R"("]},{"values":["AB"]}]})");
    EXPECT_EQ(answer["action"].asString(), "marvoset_error");
    EXPECT_EQ(answer["key"].asString(), "assinatura.assina.erro.parametroInvalido");
    // The error code arrives as a string, not a number.
    EXPECT_EQ(answer["code"].asString(), "-50045");
    EXPECT_FALSE(answer.isMember("assinaturas"));

    // A well-formed certId that matches no certificate is reported from
    // Store::getCertificateByCertId.
    const Json::Value unknown = host.ask(R"({"action":"sign","tabid":6,"certId":")" + std::string(40, 'B') +
                                         R"(","hashAlgorithm":"sha256","data":[{"values":["AB"]}]})");
    EXPECT_EQ(unknown["key"].asString(), "certificate.null");
    EXPECT_EQ(unknown["code"].asString(), "-10008");
    EXPECT_EQ(unknown["where"]["function"].asString(), "Qeth::X509::Store::getCertificateByCertId");
    // The log records the request with an empty CN and the fingerprint that was asked for.
    EXPECT_NE(host.log().find("Qeth::Extension::RequestHandler::sign:584: Sign request with CN = , Fingerprint = " +
                              std::string(40, 'B')),
              std::string::npos);
}

TEST_F(CertificateActionsTest, SignWithTheKeyOfAContainer)
{
    const std::string keyId = "5E4D3C2B-1A09-4F8E-9D7C-6B5A49382716";
    HCRYPTPROV handle = 0;
    // CRYPT_NEWKEYSET creates a container named by keyId, and the test stops at once if that
    // fails.
    ASSERT_TRUE(CryptAcquireContextA(&handle, keyId.c_str(), "Microsoft Enhanced RSA and AES Cryptographic Provider",
                                     PROV_RSA_AES, CRYPT_NEWKEYSET));
    auto provider = std::make_shared<Qeth::X509::UtilCryptHCryptProv>(handle, AT_SIGNATURE, true);
    // Generates a 2048-bit pair inside the container.
    Qeth::X509::UtilCrypt::genKey(provider, 2048, 0);
    // Only the public part leaves the container, exported as DER, and it is what verifies the
    // signature.
    const KeyPtr key = publicKeyFromDer(bytesOf(Qeth::X509::UtilCrypt::getPublicKey(provider)));

    // keyInfo selects the container by id, with location default and the signature specifier. With
    // no inputType, the host hashes data2 with MD5.
    const Json::Value answer = host.ask(R"({"action":"sign","tabid":7,"hashAlgorithm":"md5",
        "keyInfo":{"id":")" + keyId + R"(","location":"default","specifier":"signature"},
        "data":[{"values":[")" + hexLower(data2) + R"("]}]})");
    ASSERT_EQ(answer["assinaturas"].size(), 1u) << compact(answer);
    EXPECT_TRUE(verifyRsaDigest(key.get(), EVP_md5(), digestOf(EVP_md5(), data2),
                                fromHex(answer["assinaturas"][0]["hashes"][0].asString())));
    EXPECT_NE(host.log().find("Qeth::Extension::RequestHandler::sign:594: Sign request with CN = , 2.5.29.14 = " + keyId),
              std::string::npos);

    // A token location whose reader and provider match nothing yields the key-not-found error,
    // with the provider's message in extraInfo.
    const Json::Value missing = host.ask(R"({"action":"sign","tabid":7,"hashAlgorithm":"md5",
        "keyInfo":{"id":"nenhum","location":"token","reader":{"name":"Leitora","provider":"CSP Nenhum"}},
        "data":[{"values":["AB"]}]})");
    EXPECT_EQ(missing["key"].asString(), "certificate.find.PrivateKey");
    EXPECT_EQ(missing["code"].asString(), "-10041");
    EXPECT_EQ(missing["where"]["function"].asString(), "Qeth::Extension::CertificateManager::findPrivateKey");
    EXPECT_FALSE(missing["extraInfo"].asString().empty());
}

TEST_F(CertificateActionsTest, SignOnTheTokenFamilysReaderAsksForThePin)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    // The reader "Dexon Token 0" used below reaches the token held by this object.
    DxSafeOnHost dexon(host);
    const KeyPtr key = TestPki::newRsaKey();
    const std::string keyId = "7F6E5D4C-3B2A-4190-8877-665544332211";
    // The object id is the hex of the key id's ASCII bytes, and the label is the key id itself.
    // For example, "7F" becomes "3746".
    dexon.token.writePrivateKey(key.get(), hexUpper(Bytes(keyId.begin(), keyId.end())), keyId);

    const std::string request = R"({"action":"sign","tabid":8,"hashAlgorithm":"sha256","inputType":"hash",
        "keyInfo":{"id":")" + keyId + R"(","location":"token","reader":{"name":"Dexon Token 0","provider":"qualquer"}},
        "data":[{"values":[")" + hexLower(digestOf(EVP_sha256(), data1)) + R"("]}]})";
    const Json::Value answer = host.ask(request);
    ASSERT_EQ(answer["assinaturas"].size(), 1u) << compact(answer);
    EXPECT_TRUE(verifyRsaDigest(key.get(), EVP_sha256(), digestOf(EVP_sha256(), data1),
                                fromHex(answer["assinaturas"][0]["hashes"][0].asString())));

    // A wrong PIN makes the next request fail.
    ScopedEnvironment wrong("QETH_TEST_PIN", "9999");
    const Json::Value refused = host.ask(request);
    EXPECT_EQ(refused["key"].asString(), "extension.p11.pin.invalid");
    // The expected line is found by searching the source for EXTENSION_P11_PIN_INVALID, so the
    // check follows edits to that file.
    EXPECT_EQ(refused["where"]["line"].asInt(),
              sourceLineOf("extension/managers/CertificateManager_Windows.cpp", "EXTENSION_P11_PIN_INVALID"));
    // The wrong PIN must not reach the host's log.
    EXPECT_EQ(host.log().find("9999"), std::string::npos);
}

TEST_F(CertificateActionsTest, SignOnTheTokenFamilysReaderHashesRawDataWithTheNamedDigest)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    DxSafeOnHost dexon(host);
    const KeyPtr key = TestPki::newRsaKey();
    const std::string keyId = "3C2B1A09-8F7E-4D6C-9B5A-493827160514";
    dexon.token.writePrivateKey(key.get(), hexUpper(Bytes(keyId.begin(), keyId.end())), keyId);

    // The data itself: the host hashes each value with the digest the request names and the token
    // signs that digest's DigestInfo.
    const struct {
        const char* name;
        const EVP_MD* digest;
    } cases[] = {{"sha1", EVP_sha1()}, {"sha256", EVP_sha256()}, {"sha512", EVP_sha512()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json::Value answer = host.ask(R"({"action":"sign","tabid":8,"hashAlgorithm":")" + std::string(c.name) +
                                            R"(","inputType":"raw","keyInfo":{"id":")" + keyId +
                                            R"(","location":"token","reader":{"name":"Dexon Token 0","provider":"qualquer"}},
            "data":[{"values":[")" + hexLower(data1) + R"(",")" + hexLower(data2) + R"("]}]})");
        ASSERT_EQ(answer["assinaturas"].size(), 1u) << compact(answer);
        const Json::Value& signatures = answer["assinaturas"][0]["hashes"];
        ASSERT_EQ(signatures.size(), 2u);
        EXPECT_TRUE(verifyRsaDigest(key.get(), c.digest, digestOf(c.digest, data1), fromHex(signatures[0].asString())));
        EXPECT_TRUE(verifyRsaDigest(key.get(), c.digest, digestOf(c.digest, data2), fromHex(signatures[1].asString())));
    }
}

TEST_F(CertificateActionsTest, SignOnACardThroughItsCsp)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    // A card in the reader that the SoftHSM2 slot stands for, behind a card CSP of the data root's
    // table; its key pair under a GUID key id, the certificate beside it, so that the container
    // opens without a login and the PIN is asked for when the card signs.
    SoftHsmToken token;
    const std::string csp = "Qeth Test Card CSP";
    // The table line "name = module path" ties the CSP named in the requests to the SoftHSM2
    // module.
    std::filesystem::create_directories(platformRoot + "/smartcards");
    writeFileText(platformRoot + "/smartcards/csps", csp + " = " + SoftHsmToken::modulePath + "\n");
    // The token's slot description serves as the reader name. Slots without an initialised token
    // supply the reader for one of the not-found cases.
    const TokenProbe probe(SoftHsmToken::modulePath, token.slot());
    const std::string reader = probe.slotDescription();
    const std::vector<std::string> spare = probe.uninitialisedSlotDescriptions();
    ASSERT_FALSE(spare.empty());
    const std::string keyId = "0D9C8B7A-6958-4A3B-9C2D-1E0F2A3B4C5D";
    // As on the token family's reader, the object id is the hex of the GUID's ASCII bytes.
    const std::string idHex = hexUpper(Bytes(keyId.begin(), keyId.end()));
    const Issued signer = TestPki::selfSigned(CertSpec::endEntity("TITULAR DO CARTAO"), TestPki::newRsaKey());
    token.writePrivateKey(signer.key.get(), idHex, "cartao");
    token.writeCertificate(signer.der(), idHex, "cartao");
    const std::string pinentryLog = host.directory() + "/pinentry.log";
    // Sets up the scripted PIN prompt, the PIN it types, and the file where it records its
    // commands.
    ScopedEnvironment pinentry("QETH_PINENTRY", QETH_SCRIPTED_PINENTRY);
    ScopedEnvironment pin("QETH_TEST_PIN", SoftHsmToken::userPin);
    ScopedEnvironment pinentryLogSetting("QETH_TEST_PINENTRY_LOG", pinentryLog.c_str());
    // Builds the keyInfo member text with the signature specifier and the test CSP as provider.
    // The callers put the commas around it.
    const auto keyInfo = [&](const std::string& id, const std::string& readerName) {
        return R"("keyInfo":{"id":")" + id + R"(","location":"token","specifier":"signature",)"
               R"("reader":{"name":")" + readerName + R"(","provider":")" + csp + R"("}})";
    };

    // English: hash input, Base64 output.
    const Json::Value english = host.ask(R"({"action":"sign","tabid":10,"hashAlgorithm":"sha256","inputType":"hash",
        "outputDataFormat":"base64",)" + keyInfo(keyId, reader) + R"(,"data":[{"values":[")" +
                                         hexLower(digestOf(EVP_sha256(), data1)) + R"(",")" +
                                         hexLower(digestOf(EVP_sha256(), data2)) + R"("]}]})");
    ASSERT_EQ(english["assinaturas"].size(), 1u) << compact(english);
    ASSERT_EQ(english["assinaturas"][0]["hashes"].size(), 2u);
    EXPECT_TRUE(verifyRsaDigest(signer.key.get(), EVP_sha256(), digestOf(EVP_sha256(), data1),
                                fromBase64(english["assinaturas"][0]["hashes"][0].asString())));
    EXPECT_TRUE(verifyRsaDigest(signer.key.get(), EVP_sha256(), digestOf(EVP_sha256(), data2),
                                fromBase64(english["assinaturas"][0]["hashes"][1].asString())));
    // Here the log's CN is the reader's name, followed by the container id.
    EXPECT_NE(host.log().find("Qeth::Extension::RequestHandler::sign:594: Sign request with CN = " + reader +
                              ", 2.5.29.14 = " + keyId),
              std::string::npos);

    // Portuguese: raw input hashed by the host, hexadecimal output.
    const Json::Value portuguese = host.ask(R"({"action":"sign_portugues","tabid":10,"algoritmoHash":"sha512",
        "formatoDadosEntrada":"base64",)" + keyInfo(keyId, reader) + R"(,"assinaturas":[{"hashes":["Y29udHJhdG8="]}]})");
    ASSERT_EQ(portuguese["assinaturas"].size(), 1u) << compact(portuguese);
    EXPECT_TRUE(verifyRsaDigest(signer.key.get(), EVP_sha512(), digestOf(EVP_sha512(), data1),
                                fromHex(portuguese["assinaturas"][0]["hashes"][0].asString())));

    // Each request's process asked the card's PIN once, through the PIN prompt.
    std::ifstream prompts(pinentryLog);
    std::string line;
    int asked = 0;
    while (std::getline(prompts, line)) asked += line == "GETPIN";
    EXPECT_EQ(asked, 2);

    // A cancelled PIN prompt ends the signature.
    {
        // Kept inside the block, so the requests that follow use the normal scripted answer again.
        ScopedEnvironment cancel("QETH_TEST_PINENTRY", "cancel");
        const Json::Value cancelled = host.ask(R"({"action":"sign","tabid":10,"hashAlgorithm":"sha256",)" +
                                               keyInfo(keyId, reader) + R"(,"data":[{"values":["AB"]}]})");
        EXPECT_EQ(cancelled["key"].asString(), "assinatura.assina.erro.operacaoCanceladaPeloUsuario")
            << compact(cancelled);
        EXPECT_EQ(cancelled["code"].asString(), "-50052");
        // The line of the cancellation is checked as a fixed number here, not through
        // sourceLineOf.
        EXPECT_EQ(cancelled["where"]["line"].asInt(), 408);
        EXPECT_FALSE(cancelled.isMember("assinaturas"));
    }

    // A container that the card does not hold (the PIN shows the hidden objects: none), a reader
    // whose card is not initialised and a reader that does not exist: the key is not found, with
    // the provider's message.
    for (const auto& [id, readerName] : {std::pair{std::string("NAO-EXISTE"), reader}, std::pair{keyId, spare.front()},
                                        std::pair{keyId, std::string("Leitora Inexistente 0")}}) {
        SCOPED_TRACE(readerName + " " + id);
        const Json::Value missing = host.ask(R"({"action":"sign","tabid":11,"hashAlgorithm":"sha256",)" +
                                             keyInfo(id, readerName) + R"(,"data":[{"values":["AB"]}]})");
        EXPECT_EQ(missing["action"].asString(), "marvoset_error") << compact(missing);
        EXPECT_EQ(missing["key"].asString(), "certificate.find.PrivateKey");
        EXPECT_EQ(missing["code"].asString(), "-10041");
        EXPECT_EQ(missing["where"]["function"].asString(), "Qeth::Extension::CertificateManager::findPrivateKey");
        EXPECT_EQ(missing["extraInfo"].asString(), "Não foi possível acessar o componente de serviço criptográfico.");
        EXPECT_FALSE(missing.isMember("assinaturas"));
    }
}

// The file keeps its password in Windows-1252: a password it cannot keep whole is refused before
// anything is exported, with the line of its own check; one whose every character the code page
// holds protects the file as the user typed it.
TEST_F(CertificateActionsTest, ExportPasswordsTheFileCannotKeepAreRefused)
{
    // The leaf has a key of its own, imported from a PFX so that export can include it.
    const Issued leaf = TestPki::issue(CertSpec::endEntity("EXPORTAVEL"), TestPki::selfSigned(CertSpec::authority("AC")),
                                       TestPki::newRsaKey());
    importPfx(platformRoot, leaf);
    const std::string source = "extension/host/RequestHandler.cpp";
    const std::string nul = "the password holds a NUL character";
    const std::string outside = "the password holds characters the file format cannot keep (only those of Windows-1252)";
    // Each refused password is paired with the extraInfo text expected for it.
    const std::pair<std::string, std::string> refused[] = {
        {"пароль-секрет", outside},
        {"密码密码密码密码", outside},
        {"a😀b", outside},
        {R"(Senha-\u0100)", outside},  // the first character after Latin-1 that the code page lacks
        {R"(\udc00)", outside},         // a lone surrogate, which the reader passes on as bytes that are not UTF-8
        {R"(\u0000)", nul},
        {R"(abc\u0000def)", nul},
        {R"(abc\u0000)", nul},
    };
    for (const auto& [password, extra] : refused) {
        SCOPED_TRACE(password);
        const Qeth::Tools::HostRun run = host.run(Qeth::Tools::frame(
            R"({"action":"export_certificate","tabid":4,"certId":")" + leaf.thumbprint() + R"(","password":")" +
            password + R"("})"));
        EXPECT_EQ(run.exitCode, 0);
        // The expected line is found by searching the source for a quote followed by extra's first
        // 30 characters. For the NUL case, that is "the password holds a NUL chara".
        EXPECT_EQ(run.output, Qeth::Tools::frame(compactUtf8(requestHandlerErrorAnswer(
                                  "request.json.parameters.incomplete", -2102,
                                  "Os parâmetros da requisiçâo, configurados no json, estâo incompletos.", extra, 4,
                                  "validateExportCertificate", sourceLineOf(source, "\"" + extra.substr(0, 30))))));
    }
    // Even a refused password must not appear in the host's log.
    EXPECT_EQ(host.log().find("секрет"), std::string::npos);

    // Characters of the code page beyond ASCII (its last Latin-1 one, and those between 0x80 and
    // 0x9F that Latin-1 lacks) and a control character, which is the user's choice.
    for (const std::string password : {"Senha-ção€", "ÿŸ™Œ‰", R"(a\u0001b)"}) {
        SCOPED_TRACE(password);
        const Json::Value answer = host.ask(R"({"action":"export_certificate","tabid":9,"certId":")" +
                                            leaf.thumbprint() + R"(","password":")" + password + R"("})");
        EXPECT_EQ(answer["action"].asString(), "marvoset_export_certificate") << compact(answer);
        Json::Value typed;
        ASSERT_TRUE(Json::Reader().parse("\"" + password + "\"", typed));
        // With no outputDataFormat, exportedData comes back in hexadecimal.
        const Pkcs12Content content = readPkcs12(fromHex(answer["exportedData"].asString()), typed.asCString());
        ASSERT_TRUE(content.parsed);
        EXPECT_EQ(content.certificate, leaf.der());
        EXPECT_TRUE(content.keyMatchesCertificate);
    }
}

TEST_F(CertificateActionsTest, ExportWithAndWithoutTheChain)
{
    const Issued top = TestPki::selfSigned(CertSpec::authority("AC Raiz"));
    const Issued intermediate = TestPki::issue(CertSpec::authority("AC Intermediaria"), top);
    // Keys of their own: a key bound on import goes with every certificate that carries it.
    const Issued leaf = TestPki::issue(CertSpec::endEntity("EXPORTAVEL"), intermediate, TestPki::newRsaKey());
    const Issued orphan = TestPki::issue(CertSpec::endEntity("SEM CADEIA"), TestPki::selfSigned(CertSpec::authority("X")),
                                         TestPki::newRsaKey());
    // The leaf is imported with its intermediate and root; the orphan comes alone, and its
    // self-signed issuer is in no store.
    importPfx(platformRoot, leaf, {intermediate, top});
    importPfx(platformRoot, orphan);

    const Json::Value answer = host.ask(R"({"action":"export_certificate","tabid":9,"certId":")" + leaf.thumbprint() +
                                        R"(","password":"s\u00e9nha \u20ac","outputDataFormat":"base64"})");
    EXPECT_EQ(answer["action"].asString(), "marvoset_export_certificate") << compact(answer);
    EXPECT_TRUE(answer["includedChain"].asBool());
    // The password, held by the host in Windows-1252, opens the file as the user typed it; the euro
    // sign is one of the code page's characters that Latin-1 lacks.
    const Pkcs12Content content =
        readPkcs12(fromBase64(answer["exportedData"].asString()), "s\xC3\xA9nha \xE2\x82\xAC");
    ASSERT_TRUE(content.parsed);
    EXPECT_EQ(content.certificate, leaf.der());
    EXPECT_TRUE(content.keyMatchesCertificate);
    // The two other certificates are the intermediate and the root, so the chain travels with the
    // leaf.
    EXPECT_EQ(content.others.size(), 2u);

    const Json::Value alone = host.ask(R"({"action":"export_certificate","tabid":9,"certId":")" + orphan.thumbprint() +
                                       R"(","password":"x"})");
    EXPECT_FALSE(alone["includedChain"].asBool());
    const Pkcs12Content single = readPkcs12(fromHex(alone["exportedData"].asString()), "x");
    ASSERT_TRUE(single.parsed);
    EXPECT_TRUE(single.others.empty());

    // A failed export logs the request with its password masked.
    const Json::Value failed =
        host.ask(R"({"action":"export_certificate","tabid":9,"certId":"00","password":"segredo-de-exportacao"})");
    EXPECT_EQ(failed["action"].asString(), "marvoset_error");
    const std::string log = host.log();
    EXPECT_EQ(log.find("segredo-de-exportacao"), std::string::npos);
    // The logged request keeps the password member, with its value replaced by asterisks.
    EXPECT_NE(log.find(R"("password":"********")"), std::string::npos);
}
