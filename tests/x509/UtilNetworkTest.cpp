// TestPki.h first: it names OpenSSL's X509 before the namespace Qeth::X509 is declared.
#include "TempDirectory.h"
#include "ScopedEnvironment.h"
#include "TestPki.h"
#include "TestServers.h"

#include "base/QethException.h"
#include "platform/FaultInjection.h"
#include "x509/UtilNetwork.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <functional>
#include <memory>
#include <string>

using namespace Qeth;
using Qeth::Test::TestHttpServer;

namespace {

// Everything a raised QethException must carry; expectRaise fixes the file as UtilNetwork.cpp.
struct Expected {
    std::string key;
    int code;
    std::string message;
    std::string function;
    int line;
};

void expectRaise(const std::function<void()>& call, const Expected& expected)
{
    // A normal return fails the test; an exception of another type escapes, and gtest fails the
    // test for it.
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << expected.key;
    } catch (const Base::QethException& error) {
        EXPECT_EQ(error.getKey(), expected.key);
        EXPECT_EQ(error.getCode(), expected.code);
        // what() is compared whole, so the detail text of the message must match exactly.
        EXPECT_EQ(std::string(error.what()), expected.message);
        EXPECT_EQ(error.getWhere().getFile(), "UtilNetwork.cpp");
        EXPECT_EQ(error.getWhere().getFunction(), expected.function);
        EXPECT_EQ(error.getWhere().getLine(), expected.line);
    }
}

// download raises its own request errors; WinINet failures are mapped by winINetError.
constexpr const char* DOWNLOAD = "Qeth::X509::UtilNetworkImpl::download";
constexpr const char* WIN_INET_ERROR = "Qeth::X509::UtilNetwork::winINetError";

// A download that took longer than `milliseconds`.
Expected tooSlow(int milliseconds)
{
    // The limit goes into the text in milliseconds: 300 gives "... download não terminou em 300
    // ms.".
    return {"network.download.request", -10406,
            "Ao enviar requisição para download. Detalhes: download não terminou em " + std::to_string(milliseconds) +
                " ms.",
            DOWNLOAD, 50};
}

std::string text(const Base::ByteBuffer& buffer) { return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()); }

Base::ByteBuffer get(X509::UtilNetworkImpl& network, const std::string& url)
{
    Base::ByteBuffer out;
    // No proxy, no client certificate, an empty body and the GET verb; the other arguments are
    // left empty.
    network.download(out, url, {}, nullptr, {}, "", "GET");
    return out;
}

}  // namespace

TEST(UtilNetwork, DownloadsExactlyTheBodyOfA200Answer)
{
    TestHttpServer server;
    X509::UtilNetworkImpl network;
    // The default timeout is 15000 ms.
    EXPECT_EQ(network.timeout, 15000);
    EXPECT_EQ(text(get(network, server.url("/ok"))), "hello");
    EXPECT_TRUE(get(network, server.url("/empty")).empty());
    const Base::ByteBuffer big = get(network, server.url("/big"));
    ASSERT_EQ(big.size(), 20000u);
    // The 20000-byte body repeats the bytes 0 to 250, so a dropped or reordered chunk shows up at
    // its index.
    for (std::size_t i = 0; i < big.size(); ++i) ASSERT_EQ(big.data()[i], i % 251) << i;
    // A redirect is followed to its target.
    EXPECT_EQ(text(get(network, server.url("/redirect"))), "hello");
}

TEST(UtilNetwork, SendsVerbObjectHeadersAndBody)
{
    TestHttpServer server;
    X509::UtilNetworkImpl network;
    X509::DownloadRequest request;
    request.url = server.url("/echo/x?y=1");
    request.verb = "POST";
    // X-Two is sent twice.
    request.headers = {"X-One: 1", "X-Two: a", "X-Two: b"};
    request.body = "payload";
    Base::ByteBuffer out;
    // The echo path answers with the verb, the object with its query, each header's value and the
    // body, one per line.
    network.download(out, request);
    // Repeated headers are coalesced into one.
    EXPECT_EQ(text(out), "POST\n/echo/x?y=1\n1\na, b\npayload");
}

TEST(UtilNetwork, SchemeInCapitalsIsNotSecure)
{
    // The secure flag follows an exact "https"; "HTTPS" speaks plain HTTP (here to a plain server).
    TestHttpServer server;
    X509::UtilNetworkImpl network;
    EXPECT_EQ(text(get(network, "HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/ok")), "hello");
}

TEST(UtilNetwork, StatusOtherThan200IsAnError)
{
    TestHttpServer server;
    X509::UtilNetworkImpl network;
    // 201 shows that only 200 is success, not every 2xx status.
    for (int status : {404, 500, 201}) {
        SCOPED_TRACE(status);
        expectRaise([&] { get(network, server.url("/status/" + std::to_string(status))); },
                    {"network.download.request", -10406,
                     "Ao enviar requisição para download. Detalhes: status code = " + std::to_string(status) + ".",
                     DOWNLOAD, 150});
    }
}

TEST(UtilNetwork, ProxyWithCredentials)
{
    TestHttpServer::Options options;
    options.proxy = true;
    // A proxy that checks credentials and answers with the absolute address it was asked for.
    TestHttpServer proxy(options);
    X509::UtilNetworkImpl network;
    const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
    // The proxy gets the absolute address; the target host is never resolved here.
    Base::ByteBuffer out;
    network.download(out, "http://downloads.invalid/file.dll", {"user", "secret", address}, nullptr, {}, "", "GET");
    // Port 80 is filled in for http.
    EXPECT_EQ(text(out), "proxied http://downloads.invalid:80/file.dll");

    expectRaise([&] {
        // A wrong password draws 407, which download maps to the proxy-required error.
        network.download(out, "http://downloads.invalid/file.dll", {"user", "wrong", address}, nullptr, {}, "", "GET");
    }, {"network.proxy.required", -10404, "HTTP Error 407 Proxy Authentication Required.", DOWNLOAD, 148});
    expectRaise([&] {
        // Empty credentials are refused alike.
        network.download(out, "http://downloads.invalid/file.dll", {"", "", address}, nullptr, {}, "", "GET");
    }, {"network.proxy.required", -10404, "HTTP Error 407 Proxy Authentication Required.", DOWNLOAD, 148});
}

TEST(UtilNetwork, WhatTheConnectionIsGiven)
{
    TestHttpServer server;
    TestHttpServer::Options options;
    options.proxy = true;
    TestHttpServer proxy(options);
    const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
    X509::UtilNetworkImpl network;
    network.timeout = 4321;
    // Six options set to the same value, in this order, after the connect call.
    const auto timeouts = [](const std::string& value) {
        std::vector<std::string> lines;
        for (int option : {2, 6, 5, 7, 8, 11})
            lines.push_back("InternetSetOptionA option=" + std::to_string(option) + " value=" + value);
        return lines;
    };
    // Appends the six timeout lines to the given opening calls.
    const auto expected = [&](std::vector<std::string> first, const std::string& value) {
        for (const std::string& line : timeouts(value)) first.push_back(line);
        return first;
    };
    {
        // Every time-out of the connection is the client's, in milliseconds.
        Platform::FaultInjection::Recorder recorder;
        // The recorder logs each WinINet call made during its scope.
        EXPECT_EQ(text(get(network, server.url("/ok"))), "hello");
        // Without a proxy only the connect call and the six timeouts, each 4321 ms, are recorded.
        EXPECT_EQ(recorder.calls(),
                  expected({"InternetConnectA host=127.0.0.1 port=" + std::to_string(server.port())}, "4321"));
    }
    network.timeout = 15000;
    {
        // A port of 0 in the address connects to port 80; the proxy credentials are set on the
        // connection (the recorder keeps their lengths only).
        Platform::FaultInjection::Recorder recorder;
        Base::ByteBuffer out;
        network.download(out, "http://downloads.invalid:0/file.dll", {"user", "secret", address}, nullptr, {}, "",
                         "GET");
        EXPECT_EQ(text(out), "proxied http://downloads.invalid:80/file.dll");
        // Lengths 4 and 6 are those of "user" and "secret", set after the connect call and before
        // the timeouts.
        EXPECT_EQ(recorder.calls(), expected({"InternetConnectA host=downloads.invalid port=80",
                                              "InternetSetOptionA option=43 length=4",
                                              "InternetSetOptionA option=44 length=6"},
                                             "15000"));
    }
    {
        // Empty credentials are set too.
        Platform::FaultInjection::Recorder recorder;
        Base::ByteBuffer out;
        expectRaise([&] { network.download(out, "http://downloads.invalid/file.dll", {"", "", address}, nullptr, {}, "",
                                           "GET"); },
                    {"network.proxy.required", -10404, "HTTP Error 407 Proxy Authentication Required.", DOWNLOAD, 148});
        // Empty credentials give two settings of length 0.
        EXPECT_EQ(recorder.calls(), expected({"InternetConnectA host=downloads.invalid port=80",
                                              "InternetSetOptionA option=43 length=0",
                                              "InternetSetOptionA option=44 length=0"},
                                             "15000"));
    }
}

TEST(UtilNetwork, BodiesBeyondTheirSizeOrTimeAreCutOff)
{
    TestHttpServer server;
    X509::UtilNetworkImpl network;
    // A size or time limit of 0 means no limit, as the 30000-byte stream shows.
    const auto bounded = [&](const std::string& path, std::uint64_t bytes, std::uint32_t milliseconds) {
        X509::DownloadRequest request;
        request.url = server.url(path);
        request.maxBodySize = bytes;
        request.maxTotalTime = milliseconds;
        Base::ByteBuffer out;
        network.download(out, request);
        return out;
    };
    // Up to the limit, announced or sent in chunks, the body comes whole.
    EXPECT_EQ(bounded("/big/1000", 1000, 0).size(), 1000u);
    // "/big" announces its length while "/stream" sends chunks; exactly 1000 bytes passes in both
    // forms.
    EXPECT_EQ(bounded("/stream/1000", 1000, 0).size(), 1000u);
    EXPECT_EQ(bounded("/stream/30000", 0, 0).size(), 30000u);
    // One byte more: refused whether the server announced it or just sent it.
    const Expected tooLong{"network.download.request", -10406,
                           "Ao enviar requisição para download. Detalhes: arquivo maior que 1000 bytes.", DOWNLOAD, 0};
    for (const std::string path : {"/announce/1001", "/big/1001", "/stream/1001", "/stream/30000"}) {
        SCOPED_TRACE(path);
        Expected expected = tooLong;
        // Streamed bodies are caught while reading, the others from the announced length, at
        // separate sites; "/stream/30000" fails once it passes 1000 bytes.
        expected.line = path.rfind("/stream/", 0) == 0 ? 204 : 194;
        expectRaise([&] { bounded(path, 1000, 0); }, expected);
    }
    // A server that trickles its body or its status line and headers without end, each byte well
    // within the timeout, is left once the whole download has taken its time: nothing else ends
    // these downloads.
    for (const std::string path : {"/endless/body/50", "/endless/head/40"}) {
        SCOPED_TRACE(path);
        // 300 ms in total and no size limit.
        expectRaise([&] { bounded(path, 0, 300); }, tooSlow(300));
    }
}

TEST(UtilNetwork, ConnectionFailures)
{
    X509::UtilNetworkImpl network;
    // A closed port gives the connection error through winINetError.
    expectRaise([&] { get(network, "http://127.0.0.1:" + std::to_string(Qeth::Test::closedPort()) + "/x"); },
                {"network.connection", -10407, "Ao realizar conexão.", WIN_INET_ERROR, 46});

    Qeth::Test::SilentServer silent;
    const std::string silentUrl = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";
    // Silence within the total time but past the timeout is the time-out; within the timeout but
    // past the total time, the download that did not end.
    network.timeout = 300;
    // With a 300 ms timeout under a 5000 ms total, the timeout fires first, as network.timeOut.
    X509::DownloadRequest request;
    request.url = silentUrl;
    request.maxTotalTime = 5000;
    Base::ByteBuffer out;
    expectRaise([&] { network.download(out, request); },
                {"network.timeOut", -10408, "Time out na comunicação", WIN_INET_ERROR, 44});
    // A timeout of an hour: only the total time ends the wait.
    network.timeout = 3600000;
    // The total time alone now ends the wait, as tooSlow(300).
    request.maxTotalTime = 300;
    expectRaise([&] { network.download(out, request); }, tooSlow(300));
}

// Members initialise in declaration order: directory and root exist before caFile and caDirectory
// read the directory path, and SetUp then writes the root into roots.pem.
class Https : public ::testing::Test {
protected:
    // An HTTPS server on 127.0.0.1 whose certificate is made from `spec`, issued by the test root.
    std::unique_ptr<TestHttpServer> start(const Qeth::Test::CertSpec& spec, bool selfSigned = false,
                                          bool clientCertificates = false)
    {
        using namespace Qeth::Test;
        // A self-signed server makes an issuer that is not trusted.
        const Issued server = selfSigned ? TestPki::selfSigned(spec) : TestPki::issue(spec, root);
        // The counter gives each server its own file names in the directory.
        const std::string name = directory.path() + "/" + std::to_string(++servers);
        writeFileText(name + "-cert.pem", server.pem());
        BIO* bio = BIO_new_file((name + "-key.pem").c_str(), "w");
        // The key is written in PEM, unencrypted, for the server to load.
        PEM_write_bio_PrivateKey(bio, server.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        BIO_free(bio);
        TestHttpServer::Options options;
        options.keyFile = name + "-key.pem";
        options.certificateFile = name + "-cert.pem";
        // Client certificates are then requested and checked against the same roots file.
        if (clientCertificates) options.clientRootFile = directory.path() + "/roots.pem";
        return std::make_unique<TestHttpServer>(options);
    }
    static Qeth::Test::CertSpec named(const std::string& dnsName)
    {
        Qeth::Test::CertSpec spec = Qeth::Test::CertSpec::endEntity("Test server");
        spec.dnsNames = {dnsName};
        return spec;
    }
    static std::string local(const TestHttpServer& server, const std::string& path)
    {
        return "https://localhost:" + std::to_string(server.port()) + path;
    }
    void SetUp() override { Qeth::Test::writeFileText(directory.path() + "/roots.pem", root.pem()); }

    Qeth::Test::TempDirectory directory;
    Qeth::Test::Issued root = Qeth::Test::TestPki::selfSigned(Qeth::Test::CertSpec::authority("Test Root"));
    // The trusted roots of this test are the test root alone.
    Qeth::Test::ScopedEnvironment caFile{"SSL_CERT_FILE", (directory.path() + "/roots.pem").c_str()};
    Qeth::Test::ScopedEnvironment caDirectory{"SSL_CERT_DIR", directory.path().c_str()};
    int servers = 0;
};

TEST_F(Https, TrustedServerAnswers)
{
    auto server = start(named("localhost"));
    X509::UtilNetworkImpl network;
    EXPECT_EQ(text(get(network, local(*server, "/ok"))), "hello");
    // The redirect is followed over HTTPS too.
    EXPECT_EQ(text(get(network, local(*server, "/redirect"))), "hello");
}

TEST_F(Https, SlowHeadersEndAtTheTotalTime)
{
    // The deadline bounds the waits of the TLS layer too.
    auto server = start(named("localhost"));
    X509::UtilNetworkImpl network;
    X509::DownloadRequest request;
    request.url = local(*server, "/endless/head/40");
    request.maxTotalTime = 300;
    expectRaise([&] {
        Base::ByteBuffer out;
        network.download(out, request);
    }, tooSlow(300));
}

TEST_F(Https, ServerCertificateChecks)
{
    auto untrusted = start(named("localhost"), true);
    Qeth::Test::CertSpec expiredSpec = named("localhost");
    // Valid from 30 days ago until yesterday.
    expiredSpec.notBefore = Qeth::Test::daysFromNow(-30);
    expiredSpec.notAfter = Qeth::Test::daysFromNow(-1);
    auto expired = start(expiredSpec);
    auto otherName = start(named("other.example"));
    auto trusted = start(named("localhost"));
    TestHttpServer plain;
    X509::UtilNetworkImpl network;
    const Expected ssl{"network.sslConnection", -10409, "Ao realizar conexão SSL.", WIN_INET_ERROR, 50};
    // An issuer that is not trusted is WinINet's ERROR_INTERNET_INVALID_CA (12045), which has no key.
    expectRaise([&] { get(network, local(*untrusted, "/ok")); },
                {"network.download.request", 12045, "Ao enviar requisição para download.", WIN_INET_ERROR, 51});
    expectRaise([&] { get(network, local(*expired, "/ok")); }, ssl);
    expectRaise([&] { get(network, local(*otherName, "/ok")); }, ssl);
    // The address is checked too: the certificate names localhost, not 127.0.0.1.
    expectRaise([&] { get(network, trusted->url("/ok")); }, ssl);
    // A secure address may not redirect to a plain one.
    expectRaise([&] { get(network, local(*trusted, "/goto?" + plain.url("/ok"))); }, ssl);
    // None of the refused servers got a request: each download failed in the handshake.
    for (const auto* server : {untrusted.get(), expired.get(), otherName.get()}) EXPECT_EQ(server->requests(), 0);
    // The redirect to the plain server was never followed.
    EXPECT_EQ(plain.requests(), 0);
}

TEST(UtilNetwork, InvalidAddresses)
{
    X509::UtilNetworkImpl network;
    const Expected crack{"network.urlCrack", -10405, "Ao intepretar url.", "Qeth::X509::UtilNetworkImpl::crackUrl", 72};
    // No scheme, an unsupported scheme, no host, a port above 65535, and a path of 256 characters
    // (a slash and 255 letters) that does not fit the 255-character buffer.
    for (const std::string& url : std::vector<std::string>{"not a url", "gopher://host/x", "http://", "http://host:99999/x",
                                  "http://host/" + std::string(255, 'p')}) {
        SCOPED_TRACE(url);
        expectRaise([&] { get(network, url); }, crack);
    }
}

TEST(UtilNetwork, CrackUrl)
{
    X509::UtilNetworkImpl network;
    struct Case {
        std::string url, host, path, scheme, extra;
        std::uint16_t port;
    };
    for (const Case& c : {Case{"https://h.example/x?y=1", "h.example", "/x", "https", "?y=1", 443},
                          Case{"http://h.example/x?y=1", "h.example", "/x", "http", "?y=1", 80},
                          Case{"HTTPS://h.example:8443", "h.example", "", "HTTPS", "", 8443},
                          Case{"http://u:p@10.0.0.1:81/a/b#f", "10.0.0.1", "/a/b", "http", "#f", 81}}) {
        SCOPED_TRACE(c.url);
        // Default ports follow the scheme, 443 for https and 80 for http; an explicit port wins;
        // user info is dropped and the query or fragment lands in extra.
        const X509::UrlParts parts = network.crackUrl(c.url);
        EXPECT_EQ(parts.host, c.host);
        EXPECT_EQ(parts.path, c.path);
        EXPECT_EQ(parts.scheme, c.scheme);
        EXPECT_EQ(parts.extra, c.extra);
        EXPECT_EQ(parts.port, c.port);
    }
    // The longest path that fits the 255-character buffer.
    EXPECT_EQ(network.crackUrl("http://h/" + std::string(253, 'p')).path.size(), 254u);
}

TEST(UtilNetwork, FailedCallsBeforeTheSendAreNamedByTheCall)
{
    TestHttpServer server;
    X509::UtilNetworkImpl network;
    struct Case {
        const char* function;
        unsigned skip;
        Expected expected;
        bool proxy;
    };
    // With a proxy the first two InternetSetOptionA calls set the credentials, so skips 0 and 1
    // fail those; without a proxy, skip 5 fails the sixth call, the last timeout; skip 1 of
    // HttpAddRequestHeadersA fails the second header.
    const Case cases[] = {
        {"InternetOpenA", 0, {"InternetOpen", 12004, "", DOWNLOAD, 106}, false},
        {"InternetConnectA", 0, {"InternetConnect", 12004, "", DOWNLOAD, 110}, false},
        {"InternetSetOptionA", 0, {"InternetSetOption", 12004, "Erro ao setar opções de internet", DOWNLOAD, 114}, true},
        {"InternetSetOptionA", 1, {"InternetSetOption", 12004, "Erro ao setar opções de internet", DOWNLOAD, 116}, true},
        {"InternetSetOptionA", 5, {"InternetSetOption", 12004, "Erro ao setar opções de internet", DOWNLOAD, 122}, false},
        {"HttpOpenRequestA", 0, {"HttpOpenRequest", 12004, "Erro ao abrir requisição", DOWNLOAD, 129}, false},
        {"HttpAddRequestHeadersA", 1,
         {"HttpAddRequestHeaders", 12004, "Erro ao adicionar headers no request", DOWNLOAD, 134}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.skip));
        Platform::FaultInjection::Scoped fault(c.function, 12004, c.skip);
        X509::DownloadRequest request;
        request.url = server.url("/ok");
        request.headers = {"X-One: 1", "X-Two: 2"};
        // The proxy address is never contacted, since each case fails before sending.
        if (c.proxy) request.proxy = {"user", "secret", "127.0.0.1:1"};
        Base::ByteBuffer out;
        expectRaise([&] { network.download(out, request); }, c.expected);
    }
    // No case reached the server.
    EXPECT_EQ(server.requests(), 0);
}

TEST(UtilNetwork, WinINetErrorsOfTheSendAndTheRead)
{
    TestHttpServer server;
    X509::UtilNetworkImpl network;
    struct Case {
        DWORD error;
        Expected expected;
    };
    // Timeout, connection and SSL statuses map to their own keys and codes; any other status, such
    // as 12007, keeps itself as the code.
    const Case cases[] = {
        {12002, {"network.timeOut", -10408, "Time out na comunicação", WIN_INET_ERROR, 44}},
        {12029, {"network.connection", -10407, "Ao realizar conexão.", WIN_INET_ERROR, 46}},
        {12031, {"network.connection", -10407, "Ao realizar conexão.", WIN_INET_ERROR, 46}},
        {12037, {"network.sslConnection", -10409, "Ao realizar conexão SSL.", WIN_INET_ERROR, 50}},
        {12038, {"network.sslConnection", -10409, "Ao realizar conexão SSL.", WIN_INET_ERROR, 50}},
        {12040, {"network.sslConnection", -10409, "Ao realizar conexão SSL.", WIN_INET_ERROR, 50}},
        {12007, {"network.download.request", 12007, "Ao enviar requisição para download.", WIN_INET_ERROR, 51}},
    };
    // The same mapping applies whether sending or reading fails.
    for (const char* function : {"HttpSendRequestA", "InternetReadFile"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(function) + " " + std::to_string(c.error));
            Platform::FaultInjection::Scoped fault(function, c.error);
            expectRaise([&] { get(network, server.url("/ok")); }, c.expected);
        }
    }
    // A status that cannot be read counts as 0.
    Platform::FaultInjection::Scoped fault("HttpQueryInfoA", 12150);
    expectRaise([&] { get(network, server.url("/ok")); },
                {"network.download.request", -10406,
                 "Ao enviar requisição para download. Detalhes: status code = 0.", DOWNLOAD, 150});
}

TEST_F(Https, ClientCertificateFromTheStores)
{
    using namespace Qeth::Test;
    ScopedEnvironment platformRoot("QETH_PLATFORM_ROOT", directory.path().c_str());
    auto server = start(named("localhost"), false, true);
    X509::UtilNetworkImpl network;
    // Without a certificate the server ends the handshake.
    expectRaise([&] { get(network, local(*server, "/ok")); },
                {"network.download.request", 12157, "Ao enviar requisição para download.", WIN_INET_ERROR, 51});

    // A certificate imported with its key into the layer's stores is offered with that key.
    const Issued client = TestPki::issue(CertSpec::endEntity("Client"), root);
    // A PKCS#12 of the client certificate and its key, protected by "pw".
    Bytes pfx = TestPki::pkcs12(client, {}, "pw");
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
    // Importing puts the key into a key container and binds the certificate context to it.
    HCERTSTORE store = PFXImportCertStore(&blob, L"pw", 0);
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(context, nullptr);
    // The duplicate stays valid after the enumerated context and the store are released.
    auto withKey = std::make_shared<X509::Certificate>(CertDuplicateCertificateContext(context));
    CertFreeCertificateContext(context);
    CertCloseStore(store, 0);
    Base::ByteBuffer out;
    network.download(out, local(*server, "/ok"), {}, withKey, {}, "", "GET");
    EXPECT_EQ(text(out), "hello");

    // One without a key cannot be offered.
    const Bytes der = TestPki::issue(CertSpec::endEntity("No key"), root).der();
    // Made from DER alone, so it has no key binding.
    auto withoutKey = std::make_shared<X509::Certificate>(
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    expectRaise([&] { network.download(out, local(*server, "/ok"), {}, withoutKey, {}, "", "GET"); },
                {"network.download.request", 12044, "Ao enviar requisição para download.", WIN_INET_ERROR, 51});
    // Only the download with the keyed certificate got as far as a request.
    EXPECT_EQ(server->requests(), 1);
}
