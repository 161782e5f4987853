// HTTP servers on 127.0.0.1 (ephemeral ports) for the download tests.
#pragma once

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Qeth::Test {

// Paths: "/ok" answers 200 "hello"; "/empty" 200 with no body; "/big" 200 with 20000 bytes
// (byte i is i % 251); "/big/N" 200 with N such bytes, their length announced; "/stream/N" the same
// sent in chunks, no length announced; "/announce/N" 200 announcing N bytes and sending none;
// "/trickle/N/MS" N bytes in chunks of one byte, one every MS milliseconds (the server gives up when
// the client has gone); "/slowhead/MS" the status line and headers (about 120 bytes) one byte every MS
// milliseconds, then the body "hello" at once (it gives up when the client has gone);
// "/endless/head/MS" a status line and then header bytes, one every MS milliseconds, and
// "/endless/body/MS" a whole head and then a chunked body of one byte every MS milliseconds, neither
// ever ending (until the client has gone, or for an hour). In these, what follows the numbers is ignored, so a base address such as
// "/stream/N?" answers so for every path appended to it. "/status/N" answers status N; "/redirect" 302 to "/ok"; "/goto?ADDRESS" 302 to ADDRESS; "/echo" answers
// the method, the request target, the headers "X-One" and "X-Two" and the body, one per line.
// The bodies of POST requests are kept in the order they came (`posted`).
// With `fileRoot` set, "/files/NAME" answers the bytes of the file NAME under that directory (404
// when there is none).
// With `proxy` set the server acts as a proxy that wants "Basic user:secret": 407 without it,
// otherwise 200 with "proxied " and the request target.
class TestHttpServer {
public:
    struct Options {
        bool proxy = false;
        // PEM files of the server's key and certificate: HTTPS.
        std::string keyFile;
        std::string certificateFile;
        // With HTTPS: a client certificate issued under this root (PEM file) is required.
        std::string clientRootFile;
        std::string fileRoot;
    };
    TestHttpServer() : TestHttpServer(Options{}) {}
    explicit TestHttpServer(const Options& options);
    ~TestHttpServer();

    unsigned short port() const { return portNumber; }
    std::string url(const std::string& path) const;
    int requests() const { return count.load(); }
    std::string lastTarget() const;
    std::vector<std::string> posted() const;

    // Shared with the handlers.
    struct State {
        std::atomic<int> count{0};
        std::mutex mutex;
        std::string lastTarget;
        std::vector<std::string> posted;
    };

private:
    std::shared_ptr<State> state;
    std::atomic<int>& count;
    std::unique_ptr<Poco::Net::HTTPServer> server;
    unsigned short portNumber = 0;
    bool secure = false;
};

// A listening socket that never accepts: connections succeed, no answer ever comes.
class SilentServer {
public:
    SilentServer();
    unsigned short port() const { return socket.address().port(); }

private:
    Poco::Net::ServerSocket socket;
};

// A port on 127.0.0.1 where nothing listens.
unsigned short closedPort();

}  // namespace Qeth::Test
