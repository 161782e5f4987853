// The CA bundle's reader: its one pass gives exactly the certificates that OpenSSL's PEM reader
// gives for the same text.
#include "platform/crypt32/CaBundle.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPki.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <optional>

namespace Qeth::Test {
namespace {

using Platform::Cert::caBundleCertificates;
using Platform::Cert::plainPemCertificates;

// The DER of every "CERTIFICATE" block of the file, as OpenSSL's PEM reader reads them.
std::vector<std::string> openSslCertificates(const std::string& path)
{
    std::vector<std::string> certificates;
    BIO* file = BIO_new_file(path.c_str(), "r");
    if (file == nullptr) return certificates;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    while (PEM_read_bio(file, &name, &header, &data, &length) == 1) {
        if (std::string(name) == PEM_STRING_X509) certificates.emplace_back(reinterpret_cast<char*>(data), length);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    BIO_free(file);
    return certificates;
}

std::string textOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the one pass reads of the file: nothing when it leaves the file to OpenSSL.
std::optional<std::vector<std::string>> onePass(const std::string& path) { return plainPemCertificates(textOf(path)); }

std::string derOf(const Issued& issued)
{
    const Bytes der = issued.der();
    return std::string(der.begin(), der.end());
}

// A PEM block as the system bundles write it: Base64 in lines of 64 characters.
std::string pemBlock(const std::string& der)
{
    const std::string base64 = base64Encode(Bytes(der.begin(), der.end()));
    std::string block = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t at = 0; at < base64.size(); at += 64) block += base64.substr(at, 64) + "\n";
    return block + "-----END CERTIFICATE-----\n";
}

TEST(CaBundle, TheMachinesBundleIsReadInOnePassAsOpenSslReadsIt)
{
    const std::string bundle = Platform::Cert::systemCaBundle;
    const std::vector<std::string> expected = openSslCertificates(bundle);
    if (expected.empty()) GTEST_SKIP() << "no system CA bundle at " << bundle;
    // Every root, in the bundle's order, byte for byte, and read by the one pass itself.
    const std::optional<std::vector<std::string>> read = onePass(bundle);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->size(), expected.size());
    EXPECT_TRUE(*read == expected);
    EXPECT_TRUE(caBundleCertificates(bundle.c_str()) == expected);
}

TEST(CaBundle, EveryPaddingOfTheBase64IsReadAsOpenSslReadsIt)
{
    // Certificates whose DER leaves 0, 1 and 2 bytes over a multiple of three: their Base64 ends in
    // no "=", in "==" and in "=".
    std::vector<std::string> byPadding(3);
    for (int i = 0; i < 30 && (byPadding[0].empty() || byPadding[1].empty() || byPadding[2].empty()); ++i) {
        const std::string der = derOf(TestPki::selfSigned(CertSpec::authority("Padding Root " + std::string(i, 'x')),
                                                          TestPki::sharedKey()));
        if (byPadding[der.size() % 3].empty()) byPadding[der.size() % 3] = der;
    }
    for (const std::string& der : byPadding) ASSERT_FALSE(der.empty());
    ASSERT_NE(pemBlock(byPadding[1]).find("==\n-----END"), std::string::npos);
    ASSERT_NE(pemBlock(byPadding[2]).find("=\n-----END"), std::string::npos);
    ASSERT_EQ(pemBlock(byPadding[2]).find("==\n-----END"), std::string::npos);

    TempDirectory temp;
    struct Case {
        const char* name;
        std::vector<std::string> certificates;
        std::string between;  // a comment line between the blocks
    } cases[] = {
        {"two = last", {byPadding[0], byPadding[1]}, ""},
        {"one = last", {byPadding[0], byPadding[2]}, "# a comment\n"},
        {"padded first", {byPadding[1], byPadding[2], byPadding[0]}, "Issuer: CN=Padding Root\n"},
        {"one certificate", {byPadding[1]}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        for (const std::string& der : c.certificates) text += c.between + pemBlock(der);
        const std::string path = temp.path() + "/bundle.pem";
        writeFileText(path, text);
        ASSERT_TRUE(openSslCertificates(path) == c.certificates);
        const std::optional<std::vector<std::string>> read = onePass(path);
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(*read == c.certificates);
        EXPECT_TRUE(caBundleCertificates(path.c_str()) == c.certificates);
    }

    // Other layouts (lines ended by CR LF, a block in OpenSSL's older armour) are left to OpenSSL's
    // reader, which gives every certificate.
    std::string crlf;
    for (const char c : pemBlock(byPadding[1]) + pemBlock(byPadding[2])) crlf += c == '\n' ? "\r\n" : std::string(1, c);
    std::string older = pemBlock(byPadding[2]);
    for (const char* armour : {"BEGIN ", "END "}) older.insert(older.find(armour) + std::string(armour).size(), "X509 ");
    for (const std::string& text : {crlf, pemBlock(byPadding[1]) + older}) {
        SCOPED_TRACE(text);
        const std::string path = temp.path() + "/other.pem";
        writeFileText(path, text);
        EXPECT_FALSE(onePass(path).has_value());
        EXPECT_TRUE(caBundleCertificates(path.c_str()) == (std::vector<std::string>{byPadding[1], byPadding[2]}));
    }
}

}  // namespace
}  // namespace Qeth::Test
