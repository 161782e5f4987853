// The whole life of a certificate through the built host: a key pair and its request, the request
// checked and signed by a test CA made with the openssl program, the issued certificate imported
// with its chain (as an array and as a PKCS#7) and imported a second time, then listed, used to
// sign and exported.
#include "TestPki.h"

#include "CardCspOnHost.h"
#include "DxSafeOnHost.h"
#include "ScopedEnvironment.h"
#include "SoftHsmToken.h"
#include "TempDirectory.h"
#include "tests/support/HostRunner.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

using namespace Qeth::Test;

namespace {

std::string hexOf(const std::string& text) { return hexUpper(Bytes(text.begin(), text.end())); }

Bytes fromHex(const std::string& text)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

// Runs a shell command; its standard output, and its exit status in `status`.
std::string shell(const std::string& command, int* status = nullptr)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    std::array<char, 4096> chunk{};
    while (const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), got);
    const int result = ::pclose(pipe);
    if (status != nullptr) *status = result;
    return output;
}

// A two-level test CA made with the openssl program, in a directory of its own.
struct OpenSslCa {
    TempDirectory dir;
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    OpenSslCa()
    {
        writeFileText(path("ca.ext"), "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                                      "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n");
        writeFileText(path("leaf.ext"), "basicConstraints=critical,CA:FALSE\n"
                                        "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment\n"
                                        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n");
        int status = 0;
        const std::string output = shell(
            "cd " + dir.path() +
                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 30 "
                "-subj '/CN=Life Test Root' -addext 'subjectKeyIdentifier=hash' "
                "-addext 'authorityKeyIdentifier=keyid:always' && "
                "openssl req -newkey rsa:2048 -nodes -keyout ca.key -out ca.csr -subj '/CN=Life Test CA' && "
                "openssl x509 -req -in ca.csr -CA root.pem -CAkey root.key -set_serial 2 -days 30 -extfile ca.ext "
                "-out ca.pem && "
                "openssl x509 -in ca.pem -outform DER -out ca.der && openssl x509 -in root.pem -outform DER -out root.der",
            &status);
        if (status != 0) ADD_FAILURE() << output;
    }

    // The request (PEM) signed by the CA: the issued certificate as PEM text.
    std::string sign(const std::string& requestPem, int serial) const
    {
        writeFileText(path("request.pem"), requestPem);
        int status = 0;
        const std::string output = shell("cd " + dir.path() +
                                             " && openssl x509 -req -in request.pem -CA ca.pem -CAkey ca.key "
                                             "-set_serial " + std::to_string(serial) +
                                             " -days 20 -extfile leaf.ext -out issued.pem",
                                         &status);
        if (status != 0) ADD_FAILURE() << output;
        return shell("cat " + path("issued.pem"));
    }

    // The leaf, the CA and the root as one PKCS#7, PEM or DER.
    Bytes pkcs7(bool pem) const
    {
        shell("cd " + dir.path() + " && openssl crl2pkcs7 -nocrl -certfile issued.pem -certfile ca.pem -certfile root.pem " +
              (pem ? "-out chain.p7b" : "-outform DER -out chain.p7b"));
        return readFileBytes(path("chain.p7b"));
    }
};

// What `openssl req -verify -text` says of a request, and whether it verified.
struct RequestCheck {
    bool verified = false;
    std::string text;
};

RequestCheck checkRequest(const std::string& pem, const std::string& directory)
{
    writeFileText(directory + "/asked.pem", pem);
    int status = 0;
    RequestCheck check;
    check.text = shell("openssl req -in " + directory + "/asked.pem -verify -noout -text -nameopt RFC2253", &status);
    check.verified = status == 0 && check.text.find("verify OK") != std::string::npos;
    return check;
}

// A request that verifies, with the subject asked, a 2048-bit key, the signature algorithm named and
// no alternative names (none were asked for); answers the check for further looks.
RequestCheck expectRequest(const std::string& pem, const std::string& directory, const std::string& subject,
                           const std::string& signatureAlgorithm)
{
    RequestCheck check = checkRequest(pem, directory);
    EXPECT_TRUE(check.verified) << check.text;
    EXPECT_NE(check.text.find("Subject: " + subject + "\n"), std::string::npos) << check.text;
    EXPECT_NE(check.text.find("Public-Key: (2048 bit)"), std::string::npos) << check.text;
    EXPECT_NE(check.text.find(signatureAlgorithm), std::string::npos) << check.text;
    EXPECT_EQ(check.text.find("Alternative Name"), std::string::npos) << check.text;
    return check;
}

// The public key of a certificate given as DER.
KeyPtr publicKeyOf(const Bytes& certificate)
{
    const unsigned char* p = certificate.data();
    const std::unique_ptr<X509, decltype(&X509_free)> parsed(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())),
                                                             X509_free);
    if (parsed == nullptr) return nullptr;
    return publicKeyFromDer(publicKeyDer(X509_get0_pubkey(parsed.get())));
}

// The imported certificate's entry in the answer of a "list_certificates" request (null when absent).
Json::Value listedEntry(const HostRunner& host, const std::string& request, const std::string& certId)
{
    const Json::Value listed = host.ask(request);
    for (const Json::Value& entry : listed["certificates"])
        if (entry["certId"].asString() == certId) return entry;
    ADD_FAILURE() << certId << " not in " << compact(listed);
    return Json::Value();
}

// The members of the entry that say which certificate it is and what the verifier made of it.
// "icpBrasil" is false on every road: the test CA chains up to none of the verifier's built-in roots.
void expectEntry(const Json::Value& entry, const Bytes& leaf, const std::string& serialNumber, bool trusted,
                 const std::string& validity)
{
    EXPECT_EQ(entry["name"].asString(), "ANA DA SILVA") << compact(entry);
    EXPECT_EQ(entry["issuer"].asString(), "Life Test CA");
    EXPECT_EQ(entry["serialNumber"].asString(), serialNumber);
    EXPECT_EQ(entry["certificateData"].asString(), base64Encode(leaf));
    EXPECT_EQ(entry["keyLength"].asInt(), 2048);
    EXPECT_EQ(entry["trusted"].asBool(), trusted);
    EXPECT_EQ(entry["validity"].asString(), validity);
    EXPECT_FALSE(entry["icpBrasil"].asBool());
}

// A "sign" request whose key the given members name (a certId or a keyInfo): a SHA-256 hash and
// raw data, both signatures verified with the certificate's public key.
void expectSigns(const HostRunner& host, const std::string& keyMembers, const Bytes& leaf)
{
    const Bytes data = {'c', 'o', 'n', 't', 'r', 'a', 't', 'o'};
    const Bytes hash = digestOf(EVP_sha256(), data);
    const Json::Value hashed = host.ask(R"({"action":"sign","tabid":7,"hashAlgorithm":"sha256","inputType":"hash",)" +
                                        keyMembers + R"(,"data":[{"values":[")" + hexUpper(hash) + R"("]}]})");
    const Json::Value raw = host.ask(R"({"action":"sign_portugues","tabid":7,"algoritmoHash":"sha256",)" + keyMembers +
                                     R"(,"formatoDadosEntrada":"base64","assinaturas":[{"hashes":[")" + base64Encode(data) +
                                     R"("]}]})");
    const KeyPtr key = publicKeyOf(leaf);
    ASSERT_NE(key, nullptr);
    for (const Json::Value* answer : {&hashed, &raw}) {
        ASSERT_EQ((*answer)["assinaturas"].size(), 1u) << compact(*answer);
        EXPECT_TRUE(verifyRsaDigest(key.get(), EVP_sha256(), hash,
                                    fromHex((*answer)["assinaturas"][0]["hashes"][0].asString())));
    }
}

const std::string subjectMembers =
    R"("requestInfo":{"subject":{"C":"BR","ST":"PE","O":"Exemplo","OU":["Vendas","RH"],"CN":"ANA DA SILVA"}})";
const std::string subjectAsked = "CN=ANA DA SILVA,OU=RH,OU=Vendas,O=Exemplo,ST=PE,C=BR";

}  // namespace

TEST(CertificateLife, SoftwareProvider)
{
    HostRunner host;
    OpenSslCa ca;
    // The user confirms the chain's root for "Root".
    ScopedEnvironment pinentry("QETH_PINENTRY", QETH_SCRIPTED_PINENTRY);

    const Json::Value generated = host.ask(
        R"({"action":"cert_req_generate","tabid":5,"key":{"type":"RSA","length":2048,"exportable":true},)"
        R"("hashAlgorithm":"sha256",)" + subjectMembers + "}");
    ASSERT_EQ(generated["action"].asString(), "marvoset_cert_req_generate") << compact(generated);
    EXPECT_EQ(generated["tabid"].asInt(), 5);
    const std::string keyId = generated["keyInfo"]["id"].asString();
    EXPECT_EQ(keyId.size(), 36u);
    EXPECT_EQ(compact(generated["keyInfo"]),
              R"({"id":")" + keyId + R"(","location":"DEFAULT","specifier":"EXCHANGE"})");

    const Bytes pemBytes = fromHex(generated["request"].asString());
    const std::string requestPem(pemBytes.begin(), pemBytes.end());
    const RequestCheck check = expectRequest(requestPem, host.directory(), subjectAsked, "sha256WithRSAEncryption");
    EXPECT_NE(check.text.find("Attributes:\n"), std::string::npos) << check.text;

    const std::string issuedPem = ca.sign(requestPem, 4101);
    shell("openssl x509 -in " + ca.path("issued.pem") + " -outform DER -out " + ca.path("issued.der"));
    const Bytes leaf = readFileBytes(ca.path("issued.der"));
    const std::string certId = hexUpper(sha1(leaf));

    // The certificate as PEM text, the chain as an array of DER certificates.
    const Json::Value imported = host.ask(
        R"({"action":"cert_req_import","tabid":6,"keyInfo":{"id":")" + keyId + R"("},"certificate":")" +
        hexOf(issuedPem) + R"(","chain":[")" + hexUpper(readFileBytes(ca.path("ca.der"))) + R"(",")" +
        hexUpper(readFileBytes(ca.path("root.der"))) + R"("]})");
    EXPECT_EQ(compact(imported),
              R"({"action":"marvoset_cert_req_import","status":{"certId":")" + certId + R"("},"tabid":6})");

    // Again, in Base64: the certificate as DER, the chain as a PEM PKCS#7. The store takes it again.
    const Bytes p7 = ca.pkcs7(true);
    const Json::Value again = host.ask(
        R"({"action":"cert_req_import","inputDataFormat":"base64","keyInfo":{"id":")" + keyId +
        R"("},"certificate":")" + base64Encode(leaf) + R"(","chain":")" + base64Encode(p7) + R"("})");
    EXPECT_EQ(again["status"]["certId"].asString(), certId) << compact(again);

    // Listed once, its chain whole and trusted through the root that the chain put into "Root"; it
    // signs with the key of its container, and the exportable key leaves with the certificate and
    // its chain.
    expectEntry(listedEntry(host, R"({"action":"list_certificates","tabid":7})", certId), leaf, "1005", true, "VALID");
    EXPECT_EQ(host.ask(R"({"action":"list_certificates","tabid":7})")["certificates"].size(), 1u);
    expectSigns(host, R"("certId":")" + certId + "\"", leaf);
    const Json::Value exported = host.ask(R"({"action":"export_certificate","tabid":8,"certId":")" + certId +
                                          R"(","password":"senha da vida","outputDataFormat":"base64"})");
    EXPECT_TRUE(exported["includedChain"].asBool()) << compact(exported);
    const Pkcs12Content content = readPkcs12(base64Decode(exported["exportedData"].asString()), "senha da vida");
    ASSERT_TRUE(content.parsed);
    EXPECT_EQ(content.certificate, leaf);
    EXPECT_TRUE(content.keyMatchesCertificate);
    EXPECT_EQ(content.others.size(), 2u);
}

TEST(CertificateLife, DxSafeToken)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    HostRunner host;
    OpenSslCa ca;
    const DxSafeOnHost dxSafe(host);

    const std::string reader = R"("reader":{"name":"DXSafe DEXON 1","provider":"DXSafe CSP","device":""})";
    const Json::Value generated = host.ask(
        R"({"action":"cert_req_generate","key":{"length":2048,"location":"token","exportable":true,)" + reader +
        R"(},"hashAlgorithm":"SHA512","outputDataFormat":"base64","encode":"der",)" + subjectMembers + "}");
    ASSERT_EQ(generated["action"].asString(), "marvoset_cert_req_generate") << compact(generated);
    const std::string keyId = generated["keyInfo"]["id"].asString();
    EXPECT_EQ(compact(generated["keyInfo"]),
              R"({"id":")" + keyId + R"(","location":"TOKEN","reader":{"device":"","name":"DXSafe DEXON 1",)"
              R"("provider":"DXSafe CSP"},"specifier":"EXCHANGE"})");

    // The request came as Base64 DER.
    writeFileBytes(host.directory() + "/asked.der", base64Decode(generated["request"].asString()));
    const std::string requestPem = shell("openssl req -inform DER -in " + host.directory() + "/asked.der");
    expectRequest(requestPem, host.directory(), subjectAsked, "sha512WithRSAEncryption");

    ca.sign(requestPem, 4102);
    shell("openssl x509 -in " + ca.path("issued.pem") + " -outform DER -out " + ca.path("issued.der"));
    const Bytes leaf = readFileBytes(ca.path("issued.der"));
    const std::string keyInfo = R"("keyInfo":{"id":")" + keyId + R"(","location":"token",)" + reader + "}";

    const Json::Value imported = host.ask(R"({"action":"cert_req_import",)" + keyInfo + R"(,"certificate":")" +
                                          hexUpper(leaf) + R"(","chain":[")" + hexUpper(readFileBytes(ca.path("ca.der"))) +
                                          R"(",")" + hexUpper(readFileBytes(ca.path("root.der"))) + R"("]})");
    EXPECT_EQ(imported["status"]["certId"].asString(), hexUpper(sha1(leaf))) << compact(imported);

    // A second import, the chain now a DER PKCS#7: the token already holds a certificate for the key.
    const Json::Value again = host.ask(R"({"action":"cert_req_import",)" + keyInfo + R"(,"certificate":")" +
                                       hexUpper(leaf) + R"(","chain":")" + hexUpper(ca.pkcs7(false)) + R"("})");
    EXPECT_EQ(again["key"].asString(), "import.certificate.already.imported") << compact(again);
    EXPECT_EQ(again["code"].asString(), "-106");
    EXPECT_EQ(again["where"]["file"].asString(), "CertificateManager_Windows.cpp");
    EXPECT_EQ(again["where"]["function"].asString(), "Qeth::Extension::CertificateManager::certRequestImport");

    // The token's certificates, listed through the module: the issued one under its key's id, with
    // the chain beside it. The chain reached the token, not the stores: the verifier's chain stops
    // at the issued certificate, incomplete, and without a root it carries no untrusted root.
    const std::string module = "C:/Windows/System32/DXSafePKCS11.dll";
    const std::string tokenCertId = R"({"id":")" + hexUpper(sha1(leaf)) + R"(","keyId":")" + hexOf(keyId) +
                                    R"(","modulePath":")" + module + R"("})";
    const Json::Value entry =
        listedEntry(host, R"({"action":"list_certificates","tabid":7,"pkcs11Paths":[")" + module + R"("]})", tokenCertId);
    expectEntry(entry, leaf, "1006", true, "INVALID_INCOMPLETE_CHAIN");
    EXPECT_EQ(compact(entry["pkcs11"]), R"([{"keyId":")" + hexOf(keyId) + R"(","modulePath":")" + module + R"("}])");
    // The key signs on the token family's road, the PIN asked for by the prompt.
    expectSigns(host, keyInfo, leaf);
}

TEST(CertificateLife, CardCsp)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    HostRunner host;
    OpenSslCa ca;
    // A card CSP over a SoftHSM2 token, in a reader with its own PIN pad whose name the module
    // table knows, and whose module the module map gives.
    const CardCspOnHost card(host);
    const std::string readerName = CardCspOnHost::readerName;

    const std::string reader = R"("reader":{"name":")" + readerName + R"(","provider":"Qeth Test Card CSP"})";
    const Json::Value generated = host.ask(R"({"action":"cert_req_generate","key":{"length":2048,"location":"token",)"
                                           R"("specifier":"signature",)" + reader + R"(},"hashAlgorithm":"sha1",)" +
                                           subjectMembers + "}");
    ASSERT_EQ(generated["action"].asString(), "marvoset_cert_req_generate") << compact(generated);
    const std::string keyId = generated["keyInfo"]["id"].asString();
    // The card CSP names both key uses (PP_KEYSPEC 3): the key is an exchange key.
    EXPECT_EQ(compact(generated["keyInfo"]),
              R"({"id":")" + keyId + R"(","location":"TOKEN","reader":{"device":"","name":")" + readerName +
                  R"(","provider":"Qeth Test Card CSP"},"specifier":"EXCHANGE"})");

    const Bytes pemBytes = fromHex(generated["request"].asString());
    const std::string requestPem(pemBytes.begin(), pemBytes.end());
    expectRequest(requestPem, host.directory(), subjectAsked, "sha1WithRSAEncryption");

    ca.sign(requestPem, 4103);
    shell("openssl x509 -in " + ca.path("issued.pem") + " -outform DER -out " + ca.path("issued.der"));
    const Bytes leaf = readFileBytes(ca.path("issued.der"));
    const std::string keyInfo = R"("keyInfo":{"id":")" + keyId + R"(","location":"token",)" + reader + "}";
    for (const std::string& chain :
         {R"([")" + hexUpper(readFileBytes(ca.path("ca.der"))) + R"(",")" + hexUpper(readFileBytes(ca.path("root.der"))) +
              R"("])",
          "\"" + hexUpper(ca.pkcs7(false)) + "\""}) {
        // The second import writes the certificate again beside the key; the chain is there already.
        const Json::Value imported = host.ask(R"({"action":"cert_req_import",)" + keyInfo + R"(,"certificate":")" +
                                              hexUpper(leaf) + R"(","chain":)" + chain + "}");
        EXPECT_EQ(imported["status"]["certId"].asString(), hexUpper(sha1(leaf))) << compact(imported);
    }
    EXPECT_EQ(host.log().find("ImportCertChainIntoToken"), std::string::npos) << host.log();

    // In "MY", bound to the card's container. The chain went onto the card, not into the stores: the
    // verifier's chain is incomplete (and, without a root, carries no untrusted root).
    const std::string certId = hexUpper(sha1(leaf));
    expectEntry(listedEntry(host, R"({"action":"list_certificates","tabid":7})", certId), leaf, "1007", true,
                "INVALID_INCOMPLETE_CHAIN");
    // The certificate signs with the card's key, the PIN typed on the reader.
    expectSigns(host, R"("certId":")" + certId + "\"", leaf);
    // The card's key never leaves it.
    const Json::Value exported =
        host.ask(R"({"action":"export_certificate","tabid":8,"certId":")" + certId + R"(","password":"senha"})");
    EXPECT_EQ(exported["action"].asString(), "marvoset_error") << compact(exported);
    EXPECT_EQ(exported["key"].asString(), "certificate.export");
    EXPECT_EQ(exported["code"].asString(), "-10106");
    EXPECT_EQ(exported["where"]["function"].asString(), "Qeth::X509::Store::exportCertificate");
    EXPECT_FALSE(exported.isMember("exportedData"));
}
