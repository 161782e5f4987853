/*
 * Runs loopback HTTP or HTTPS servers on ports the system picks, whose behaviour each test picks
 * through the request path. The constructor builds one Factory sharing a State with the server
 * object, and the Factory gives every request a fresh Handler holding that State. Each Handler
 * counts the request and records its target and any POST body under the state's mutex, then routes
 * on the target. Tests read the records back through lastTarget and posted, which copy them under
 * the same mutex. SilentServer and closedPort give endpoints that never answer or have nothing
 * listening.
 */
#include "TestServers.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/StreamCopier.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace Qeth::Test {
namespace {

using namespace Poco::Net;

class Handler : public HTTPRequestHandler {
public:
    Handler(std::shared_ptr<TestHttpServer::State> state, bool proxy, std::string fileRoot)
        : state(std::move(state)), proxy(proxy), fileRoot(std::move(fileRoot))
    {
    }

    // The body is read before any routing, so a POST body is recorded on every route, proxy mode
    // included. In proxy mode, every request gets either 407 with a Basic challenge, or "proxied "
    // and its target when it carries exactly the fixed credentials.
    void handleRequestImpl(HTTPServerRequest& request, HTTPServerResponse& response)
    {
        const std::string target = request.getURI();
        std::string body;
        Poco::StreamCopier::copyToString(request.stream(), body);
        if (request.getMethod() == HTTPRequest::HTTP_POST) {
            std::lock_guard lock(state->mutex);
            state->posted.push_back(body);
        }
        if (proxy) {
            if (request.get("Proxy-Authorization", "") != "Basic dXNlcjpzZWNyZXQ=") {
                response.setStatusAndReason(HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED);
                response.set("Proxy-Authenticate", "Basic realm=\"test\"");
                response.setContentLength(0);
                response.send();
                return;
            }
            send(response, "proxied " + target);
            return;
        }
        // A target containing ".." never reaches the file branch. For "/files/a/b.der" the file
        // read is fileRoot + "/a/b.der". When that file cannot be opened, routing goes on below
        // and usually ends in 404.
        if (!fileRoot.empty() && target.rfind("/files/", 0) == 0 && target.find("..") == std::string::npos) {
            std::ifstream file(fileRoot + "/" + target.substr(7), std::ios::binary);
            if (file) return send(response, std::string(std::istreambuf_iterator<char>(file), {}));
        }
        if (target == "/ok") return send(response, "hello");
        if (target == "/empty") return send(response, "");
        if (target == "/big") return send(response, bytes(20000));
        if (target.rfind("/big/", 0) == 0) return send(response, bytes(std::stoul(target.substr(5))));
        // The head states N bytes of Content-Length but no body is ever written, e.g.
        // "/announce/1000".
        if (target.rfind("/announce/", 0) == 0) {
            response.setStatusAndReason(HTTPResponse::HTTP_OK);
            response.setContentLength64(static_cast<Poco::Int64>(std::stoull(target.substr(10))));
            response.send();
            return;
        }
        // The N bytes go out with chunked encoding instead of a Content-Length.
        if (target.rfind("/stream/", 0) == 0) {
            response.setStatusAndReason(HTTPResponse::HTTP_OK);
            response.setChunkedTransferEncoding(true);
            response.send() << bytes(std::stoul(target.substr(8)));
            return;
        }
        // The path is "/trickle/COUNT/MS". For "/trickle/10/50", slash is 11, count is 10, and
        // each of the 10 bytes is flushed alone and followed by a 50 ms pause. The loop stops
        // early once the stream fails.
        if (target.rfind("/trickle/", 0) == 0) {
            const std::size_t slash = target.find('/', 9);
            const unsigned long count = std::stoul(target.substr(9, slash - 9));
            const auto pause = std::chrono::milliseconds(std::stoul(target.substr(slash + 1)));
            response.setStatusAndReason(HTTPResponse::HTTP_OK);
            response.setChunkedTransferEncoding(true);
            std::ostream& out = response.send();
            const std::string body = bytes(count);
            for (std::size_t i = 0; i < body.size() && out.good(); ++i) {
                out.put(body[i]);
                out.flush();
                std::this_thread::sleep_for(pause);
            }
            return;
        }
        if (target.rfind("/slowhead/", 0) == 0) {
            // Written to the socket directly: the response object would send its head at once.
            const auto pause = std::chrono::milliseconds(std::stoul(target.substr(10)));
            // The X-Padding header only lengthens the head, so it takes longer to trickle out.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\nX-Padding: " +
                                     std::string(64, 'x') + "\r\n\r\n";
            StreamSocket& socket = static_cast<HTTPServerRequestImpl&>(request).socket();
            try {
                for (const char c : head) {
                    socket.sendBytes(&c, 1);
                    std::this_thread::sleep_for(pause);
                }
                socket.sendBytes("hello", 5);
            } catch (const Poco::Exception&) {
                // The client has gone.
            }
            return;
        }
        if (target.rfind("/endless/", 0) == 0) {
            // Written to the socket directly, one piece every MS milliseconds, until the client has
            // gone (or an hour has passed): the head never ends, or the head is whole and the chunked
            // body never ends.
            const bool head = target.rfind("/endless/head/", 0) == 0;
            // The pause is parsed from the 15th character on, which follows a four-letter segment
            // such as "head".
            const auto pause = std::chrono::milliseconds(std::stoul(target.substr(14)));
            const std::string start = head ? "HTTP/1.1 200 OK\r\nX-Padding: "
                                            : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            // In the chunked form each piece is a whole one-byte chunk, so the body stays valid
            // but never reaches its final zero-length chunk.
            const std::string piece = head ? "x" : "1\r\nx\r\n";
            StreamSocket& socket = static_cast<HTTPServerRequestImpl&>(request).socket();
            const auto end = std::chrono::steady_clock::now() + std::chrono::hours(1);
            try {
                socket.sendBytes(start.data(), static_cast<int>(start.size()));
                while (std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(pause);
                    socket.sendBytes(piece.data(), static_cast<int>(piece.size()));
                }
            } catch (const Poco::Exception&) {
                // The client has gone.
            }
            return;
        }
        // send is called with ok false, so the status set here is kept; e.g. "/status/503" returns
        // 503 with "error page".
        if (target.rfind("/status/", 0) == 0) {
            response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(std::stoi(target.substr(8))));
            return send(response, "error page", false);
        }
        // "/goto?X" redirects to whatever follows the "?", e.g. "/goto?/ok" sends Location "/ok".
        if (target == "/redirect" || target.rfind("/goto?", 0) == 0) {
            response.set("Location", target == "/redirect" ? "/ok" : target.substr(6));
            response.setStatusAndReason(HTTPResponse::HTTP_FOUND);
            return send(response, "", false);
        }
        // The reply is five lines: method, target, X-One, X-Two (each "-" when absent), then the
        // body.
        if (target.rfind("/echo", 0) == 0) {
            return send(response, request.getMethod() + "\n" + target + "\n" + request.get("X-One", "-") + "\n" +
                                      request.get("X-Two", "-") + "\n" + body);
        }
        response.setStatusAndReason(HTTPResponse::HTTP_NOT_FOUND);
        send(response, "", false);
    }

    // The count and lastTarget are updated before routing, so refused proxy requests and unknown
    // paths are recorded too.
    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override
    {
        ++state->count;
        {
            std::lock_guard lock(state->mutex);
            state->lastTarget = request.getURI();
        }
        handleRequestImpl(request, response);
    }

private:
    // n bytes, byte i being i % 251.
    static std::string bytes(std::size_t n)
    {
        // Byte 250 is 250 and byte 251 wraps to 0.
        std::string data(n, '\0');
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i % 251);
        return data;
    }

    // With ok false the caller's status stays. The Content-Length always matches the body.
    static void send(HTTPServerResponse& response, const std::string& body, bool ok = true)
    {
        if (ok) response.setStatusAndReason(HTTPResponse::HTTP_OK);
        response.setContentLength(static_cast<std::streamsize>(body.size()));
        response.send() << body;
    }

    std::shared_ptr<TestHttpServer::State> state;
    bool proxy;
    std::string fileRoot;
};

class Factory : public HTTPRequestHandlerFactory {
public:
    Factory(std::shared_ptr<TestHttpServer::State> state, const TestHttpServer::Options& options)
        : state(std::move(state)), proxy(options.proxy), fileRoot(options.fileRoot)
    {
    }
    HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override
    {
        return new Handler(state, proxy, fileRoot);
    }

private:
    std::shared_ptr<TestHttpServer::State> state;
    bool proxy;
    std::string fileRoot;
};

}  // namespace

// secure follows from keyFile being non-empty. Port 0 lets the system choose a free port, read
// back into portNumber before the server starts.
TestHttpServer::TestHttpServer(const Options& options)
    : state(std::make_shared<State>()), count(state->count), secure(!options.keyFile.empty())
{
    auto* params = new HTTPServerParams;
    // With keep-alive off, each connection carries one request.
    params->setKeepAlive(false);
    if (secure) {
        initializeSSL();
        Context::Ptr context = new Context(Context::TLS_SERVER_USE, options.keyFile, options.certificateFile,
                                           options.clientRootFile,
                                           options.clientRootFile.empty() ? Context::VERIFY_NONE : Context::VERIFY_STRICT);
        // Turns off the check of the client's host name against its certificate, which would fail
        // for a loopback client.
        context->enableExtendedCertificateVerification(false);
        // With TLS 1.3 a missing client certificate is refused after the client has finished its
        // handshake, so the client sees either a handshake failure or a broken connection,
        // depending on timing; TLS 1.2 refuses it inside the handshake, every time.
        if (!options.clientRootFile.empty()) context->disableProtocols(Context::PROTO_TLSV1_3);
        SecureServerSocket socket(SocketAddress("127.0.0.1", 0), 64, context);
        portNumber = socket.address().port();
        server = std::make_unique<HTTPServer>(new Factory(state, options), socket, params);
    } else {
        ServerSocket socket(SocketAddress("127.0.0.1", 0));
        portNumber = socket.address().port();
        server = std::make_unique<HTTPServer>(new Factory(state, options), socket, params);
    }
    server->start();
}

// stopAll(true) also aborts connections still being served, such as the endless and trickle
// routes.
TestHttpServer::~TestHttpServer() { server->stopAll(true); }

std::string TestHttpServer::url(const std::string& path) const
{
    return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(portNumber) + path;
}

// Handler threads write these fields, so copies are returned under the mutex.
std::string TestHttpServer::lastTarget() const
{
    std::lock_guard lock(state->mutex);
    return state->lastTarget;
}

std::vector<std::string> TestHttpServer::posted() const
{
    std::lock_guard lock(state->mutex);
    return state->posted;
}

// The socket listens on loopback, but nothing accepts or reads, so a client connects and then
// waits with no answer.
SilentServer::SilentServer() : socket(SocketAddress("127.0.0.1", 0)) {}

// Binds a free loopback port and closes it at once, giving a port where this process no longer
// listens.
unsigned short closedPort()
{
    ServerSocket socket(SocketAddress("127.0.0.1", 0));
    const unsigned short port = socket.address().port();
    socket.close();
    return port;
}

}  // namespace Qeth::Test
