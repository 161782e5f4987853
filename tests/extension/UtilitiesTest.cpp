// TestPki.h first: it names OpenSSL's X509 before the namespace Qeth::X509 is declared.
#include "BufferBytes.h"
#include "TempDirectory.h"
#include "TestPki.h"
#include "TestServers.h"

#include "extension/host/ExtensionException.h"
#include "extension/host/RequestTypes.h"
#include "extension/Utilities.h"
#include "platform/kernel32/Windows.h"
#include "tests/support/HostTestEnvironment.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

using namespace Qeth;
using Base::ByteBuffer;
using Test::bytesOf;
namespace Utilities = Qeth::Extension::Utilities;

namespace {

// Runs the call and requires an ExtensionException whose key, code, extra info and raise site
// (file Utilities.cpp, function and line) all match; returning normally is a failure, and an
// exception of any other type escapes to gtest as a test failure.
void expectHostRaise(const std::function<void()>& call, const std::string& key, int code, const std::string& extra,
                     const std::string& function, int line)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << key;
    } catch (const Extension::ExtensionException& error) {
        EXPECT_EQ(error.getKey(), key);
        EXPECT_EQ(error.getCode(), code);
        EXPECT_EQ(error.getExtraInfo(), extra);
        EXPECT_EQ(error.getWhere().getFile(), "Utilities.cpp");
        EXPECT_EQ(error.getWhere().getFunction(), function);
        EXPECT_EQ(error.getWhere().getLine(), line);
    }
}

// Like expectHostRaise but for errors caught as Base::QethException, where only the key and code
// are checked, so the raise site and extra info may be anything.
void expectBaseRaise(const std::function<void()>& call, const std::string& key, int code)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << key;
    } catch (const Base::QethException& error) {
        EXPECT_EQ(error.getKey(), key);
        EXPECT_EQ(error.getCode(), code);
    }
}

// Builds the ByteBuffer from the string's size, not its first NUL, so embedded zero bytes such as
// those in "\x00\x01\xAB\xFF" are kept.
ByteBuffer bytes(const std::string& text) { return ByteBuffer(reinterpret_cast<const unsigned char*>(text.data()), text.size()); }
// Reads the whole file as bytes and returns them as text for comparison with expected contents.
std::string readText(const std::string& path)
{
    const Qeth::Test::Bytes content = Qeth::Test::readFileBytes(path);
    return std::string(content.begin(), content.end());
}

}  // namespace

TEST(Utilities, BinaryToStringAndBack)
{
    // Four bytes give eight uppercase hex digits, and in Base64 one full three-byte group plus one
    // leftover byte, hence the "==" padding.
    const ByteBuffer data = bytes(std::string("\x00\x01\xAB\xFF", 4));
    EXPECT_EQ(Utilities::convertBinaryToString(Extension::HEXADECIMAL, data), "0001ABFF");
    EXPECT_EQ(Utilities::convertBinaryToString(Extension::BASE64, data), "AAGr/w==");
    EXPECT_EQ(bytesOf(Utilities::convertStringToBinary(Extension::HEXADECIMAL, "0001ABFF")), bytesOf(data));
    EXPECT_EQ(bytesOf(Utilities::convertStringToBinary(Extension::BASE64, "AAGr/w==")), bytesOf(data));
    // No bytes: no text, whatever the format.
    EXPECT_EQ(Utilities::convertBinaryToString(7, ByteBuffer()), "");

    // Collects the log lines written while it lives, so each raise below can be counted.
    Qeth::Test::LogCapture log;
    // Format 7 is not a known format: with bytes it raises not_implemented with the format number
    // as extra info, though the empty input above returned "" before the format was rejected.
    expectHostRaise([&] { Utilities::convertBinaryToString(7, bytes("x")); }, "extension.not_implemented", -1, "7",
                    "Qeth::Extension::Utilities::convertBinaryToString", 45);
    expectHostRaise([&] { Utilities::convertStringToBinary(9, "00"); }, "extension.not_implemented", -1, "9",
                    "Qeth::Extension::Utilities::convertStringToBinary", 60);
    const auto messages = log.messages();
    // Each raise logs exactly one line: its site, "EXCEPTION:", the site again, the message and
    // the extra info.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Qeth::Extension::Utilities::convertBinaryToString:45: EXCEPTION: "
                           "Qeth::Extension::Utilities::convertBinaryToString:45: Função não implementada. : 7");
    // An empty text fails in the decoder.
    expectBaseRaise([&] { Utilities::convertStringToBinary(Extension::HEXADECIMAL, ""); }, "file.dataNull", -10304);
}

TEST(Utilities, PemToDer)
{
    const Qeth::Test::Issued certificate = Qeth::Test::TestPki::selfSigned(Qeth::Test::CertSpec::endEntity("PEM"));
    const std::string pem = certificate.pem();  // ends with "-----END CERTIFICATE-----\n"
    EXPECT_EQ(bytesOf(Utilities::pemToDer(pem)), certificate.der());
    // Windows line ends must decode to the same DER as Unix ones.
    std::string crlf = std::regex_replace(pem, std::regex("\n"), "\r\n");
    EXPECT_EQ(bytesOf(Utilities::pemToDer(crlf)), certificate.der());
    // A CRL's armour is removed the same way.
    std::string crl = std::regex_replace(pem, std::regex("CERTIFICATE"), "X509 CRL");
    EXPECT_EQ(bytesOf(Utilities::pemToDer(crl)), certificate.der());
    // Bare Base64 is decoded as it is.
    std::string bare = std::regex_replace(pem, std::regex("-----[A-Z ]+-----"), "");
    EXPECT_EQ(bytesOf(Utilities::pemToDer(bare)), certificate.der());
    // More than 5 characters after the END line keep it in the text.
    expectBaseRaise([&] { Utilities::pemToDer(pem.substr(0, pem.size() - 1) + "      "); }, "file.convert", -10307);

    // The shortest armoured texts: what is left after the BEGIN marker is the END marker and 5
    // characters ("QQ==" and a line break), which is the least the END marker is looked for in.
    for (const std::string kind : {"CERTIFICATE", "X509 CRL"}) {
        SCOPED_TRACE(kind);
        const std::string minimal = "-----BEGIN " + kind + "-----QQ==-----END " + kind + "-----\n";
        EXPECT_EQ(bytesOf(Utilities::pemToDer(minimal)), Qeth::Test::Bytes{'A'});
    }

    // One BEGIN marker is removed, its first occurrence only, and then no other kind is tried:
    // whatever armour is left makes the Base64 decoding fail.
    const std::string body = pem.substr(pem.find('\n') + 1);
    for (const std::string& text : {"-----BEGIN CERTIFICATE-----\n" + pem,
                                    "-----BEGIN X509 CRL-----\n" + pem,
                                    "-----BEGIN CERTIFICATE-----\n-----BEGIN X509 CRL-----\n" + body}) {
        SCOPED_TRACE(text.substr(0, 60));
        expectBaseRaise([&] { Utilities::pemToDer(text); }, "file.convert", -10307);
    }
}

TEST(Utilities, ReadPkcs7Certificates)
{
    using namespace Qeth::Test;
    // A three-level chain: root self-signed, CA issued by the root, leaf issued by the CA.
    const Issued root = TestPki::selfSigned(CertSpec::authority("P7 Root"));
    const Issued ca = TestPki::issue(CertSpec::authority("P7 CA"), root);
    const Issued leaf = TestPki::issue(CertSpec::endEntity("P7 Leaf"), ca);
    // A signed PKCS#7 with empty data content and no signer, used only as a certificate container
    // holding leaf, CA and root in that order.
    PKCS7* p7 = PKCS7_new();
    ASSERT_TRUE(PKCS7_set_type(p7, NID_pkcs7_signed));
    ASSERT_TRUE(PKCS7_content_new(p7, NID_pkcs7_data));
    for (const Issued* item : {&leaf, &ca, &root}) ASSERT_TRUE(PKCS7_add_certificate(p7, item->certificate.get()));
    unsigned char* der = nullptr;
    // i2d_PKCS7 allocates the DER buffer itself when handed a null pointer; it is released with
    // OPENSSL_free once the ByteBuffer is built.
    const int derLength = i2d_PKCS7(p7, &der);
    ASSERT_GT(derLength, 0);
    const ByteBuffer derForm(der, static_cast<std::size_t>(derLength));
    OPENSSL_free(der);
    BIO* out = BIO_new(BIO_s_mem());
    // The same structure as PEM text in a memory BIO; BIO_get_mem_data points into the BIO's
    // memory, so the ByteBuffer is built before BIO_free.
    PEM_write_bio_PKCS7(out, p7);
    char* pemData = nullptr;
    const long pemLength = BIO_get_mem_data(out, &pemData);
    const ByteBuffer pemForm(reinterpret_cast<unsigned char*>(pemData), static_cast<std::size_t>(pemLength));
    BIO_free(out);
    PKCS7_free(p7);

    // Both encodings must give the same three certificates in the order they were added.
    for (const ByteBuffer* form : {&derForm, &pemForm}) {
        const auto certificates = readPkcs7Certificates(*form);
        ASSERT_EQ(certificates.size(), 3u);
        auto it = certificates.begin();
        for (const Issued* item : {&leaf, &ca, &root}) EXPECT_EQ((it++)->obtemDer(), item->der());
    }

    // Signed and enveloped data: the certificates of its own certificate set.
    PKCS7* enveloped = PKCS7_new();
    ASSERT_TRUE(PKCS7_set_type(enveloped, NID_pkcs7_signedAndEnveloped));
    // No recipient and no content: only the content encryption algorithm must be named.
    ASSERT_TRUE(X509_ALGOR_set0(enveloped->d.signed_and_enveloped->enc_data->algorithm, OBJ_nid2obj(NID_aes_128_cbc),
                                V_ASN1_UNDEF, nullptr));
    for (const Issued* item : {&ca, &leaf}) ASSERT_TRUE(PKCS7_add_certificate(enveloped, item->certificate.get()));
    der = nullptr;
    const int envelopedLength = i2d_PKCS7(enveloped, &der);
    ASSERT_GT(envelopedLength, 0);
    const ByteBuffer envelopedForm(der, static_cast<std::size_t>(envelopedLength));
    OPENSSL_free(der);
    PKCS7_free(enveloped);
    // Its certificates are a SET OF, which DER orders by encoding.
    const auto fromEnveloped = readPkcs7Certificates(envelopedForm);
    ASSERT_EQ(fromEnveloped.size(), 2u);
    // std::min and std::max compare the byte vectors lexicographically, so the smaller encoding is
    // expected first and the larger last.
    EXPECT_EQ(fromEnveloped.front().obtemDer(), std::min(ca.der(), leaf.der()));
    EXPECT_EQ(fromEnveloped.back().obtemDer(), std::max(ca.der(), leaf.der()));

    // Data without a certificate set gives no certificates.
    PKCS7* data = PKCS7_new();
    // A bare data PKCS#7 has no certificate field at all, so the reader must return an empty list
    // rather than raise.
    ASSERT_TRUE(PKCS7_set_type(data, NID_pkcs7_data));
    der = nullptr;
    const int dataLength = i2d_PKCS7(data, &der);
    const ByteBuffer dataForm(der, static_cast<std::size_t>(dataLength));
    OPENSSL_free(der);
    PKCS7_free(data);
    EXPECT_TRUE(readPkcs7Certificates(dataForm).empty());

    const Qeth::Test::Bytes plain = leaf.der();
    // A plain certificate's DER and an empty buffer both fail to parse as PKCS#7 and raise the
    // chain error with empty extra info.
    for (const ByteBuffer& notPkcs7 : {ByteBuffer(plain), ByteBuffer()}) {
        expectHostRaise([&] { readPkcs7Certificates(notPkcs7); }, "request.json.invalid.chain", -2108, "",
                        "readPkcs7Certificates", 275);
    }
}

TEST(Utilities, GenerateGuid)
{
    // Uppercase hex in 8-4-4-4-12 groups, with the version digit 4 and a variant digit of 8, 9, A
    // or B, as for random UUIDs.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string guid = Utilities::generateGuid();
        EXPECT_TRUE(std::regex_match(guid, form)) << guid;
        seen.insert(guid);
    }
    // Twenty calls must give twenty distinct values.
    EXPECT_EQ(seen.size(), 20u);
}

TEST(Utilities, GetLastErrorMessage)
{
    // Code 0 yields empty text; known codes yield the system message with its trailing CRLF; the
    // last code is expected to give empty text as well.
    SetLastError(0);
    EXPECT_EQ(Utilities::getLastErrorMessage(), "");
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(Utilities::getLastErrorMessage(), "Access is denied.\r\n");
    SetLastError(12029);
    EXPECT_EQ(Utilities::getLastErrorMessage(), "A connection with the server could not be established.\r\n");
    SetLastError(0x7FFFFFF0);
    EXPECT_EQ(Utilities::getLastErrorMessage(), "");
}

TEST(Utilities, ReplaceAll)
{
    struct Case {
        std::string text, from, to, result;
    };
    // "aa" becoming "aaaa" shows inserted text is not searched again, "xxx" with "xx" removed
    // leaves "x" because matches do not overlap, and an empty search text leaves the input
    // unchanged.
    for (const Case& c : {Case{"a/b/c", "/", "-", "a-b-c"}, Case{"aa", "a", "aa", "aaaa"}, Case{"abc", "x", "y", "abc"},
                          Case{"", "a", "b", ""}, Case{"xxx", "xx", "", "x"}, Case{"abc", "", "z", "abc"}})
        EXPECT_EQ(Utilities::replaceAll(c.text, c.from, c.to), c.result) << c.text << " " << c.from;
}

// The line of the source file that holds `text` (1-based); 0 when none does.
int sourceLineOf(const std::string& file, const std::string& text)
{
    // The path is QETH_SOURCE_DIR joined with the file; a file that cannot be opened reads no
    // lines and also gives 0, and the first line holding the text wins.
    std::ifstream source(std::string(QETH_SOURCE_DIR) + "/" + file);
    int number = 0;
    for (std::string line; std::getline(source, line);) {
        ++number;
        if (line.find(text) != std::string::npos) return number;
    }
    return 0;
}

// Each test gets a fresh temporary directory and test HTTP server, so request counts start at zero
// and the target file starts absent.
class DownloadFileIfMissing : public ::testing::Test {
protected:
    Qeth::Test::TempDirectory directory;
    Qeth::Test::TestHttpServer server;
    std::string path = directory.path() + "/complement.dll";
    // SHA-256 of "hello".
    const std::vector<std::string> allowHello{"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"};
};

TEST_F(DownloadFileIfMissing, MissingOrEmptyFileIsDownloaded)
{
    Utilities::downloadFileIfMissing(server.url("/ok"), path, allowHello);
    EXPECT_EQ(readText(path), "hello");
    EXPECT_EQ(server.requests(), 1);

    // A file that exists but is empty counts as missing and is fetched again.
    Qeth::Test::writeFileText(path, "");
    Utilities::downloadFileIfMissing(server.url("/ok"), path, allowHello);
    EXPECT_EQ(readText(path), "hello");
    EXPECT_EQ(server.requests(), 2);
}

TEST_F(DownloadFileIfMissing, PresentAllowedFileIsNotFetchedAndAnyOtherIsReplaced)
{
    Qeth::Test::writeFileText(path, "hello");
    // The file's bytes already match the allow-list, so no request is made.
    Utilities::downloadFileIfMissing(server.url("/ok"), path, allowHello);
    EXPECT_EQ(readText(path), "hello");
    EXPECT_EQ(server.requests(), 0);

    // A file whose bytes are not allowed (planted, or of an older install) is fetched again.
    Qeth::Test::writeFileText(path, "planted");
    Utilities::downloadFileIfMissing(server.url("/ok"), path, allowHello);
    EXPECT_EQ(readText(path), "hello");
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(DownloadFileIfMissing, FailedOrRefusedDownloadWritesNothing)
{
    // The refusal names the line of its own raise.
    const int refusedLine = sourceLineOf("extension/fingerprint/Utilities.cpp", "raise(refused, sha256Hex(data)");
    ASSERT_NE(refusedLine, 0);
    // A 404 fails in the download itself, raising a base error, and nothing is written.
    expectBaseRaise([&] { Utilities::downloadFileIfMissing(server.url("/status/404"), path, allowHello); },
                    "network.download.request", -10406);
    EXPECT_FALSE(std::filesystem::exists(path));

    // Bytes that the build does not allow are never written (the default allow-list is empty).
    expectHostRaise([&] { Utilities::downloadFileIfMissing(server.url("/ok"), path); }, "network.download.request",
                    -10406, "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824",
                    "Qeth::Extension::Utilities::downloadFileIfMissing", refusedLine);
    EXPECT_FALSE(std::filesystem::exists(path));
    // 20000 bytes of a repeating pattern whose digest is not in the allow-list; the expected extra
    // info is computed from the same bytes.
    Qeth::Test::Bytes big(20000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i % 251);
    expectHostRaise([&] { Utilities::downloadFileIfMissing(server.url("/big"), path, allowHello); },
                    "network.download.request", -10406, Qeth::Test::hexUpper(Qeth::Test::digestOf(EVP_sha256(), big)),
                    "Qeth::Extension::Utilities::downloadFileIfMissing", refusedLine);
    EXPECT_FALSE(std::filesystem::exists(path));
    // Each of the three calls reached the server, so the refusal comes after the download and
    // before any write.
    EXPECT_EQ(server.requests(), 3);
}
