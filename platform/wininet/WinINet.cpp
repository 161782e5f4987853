/*
 * Implements an HTTP client with WinINet's calls and error numbers, built on Poco's HTTP sessions
 * and OpenSSL. Handles are the addresses of Internet, Connection and Request objects kept in one
 * locked table, and each call looks its handle up by kind. A caller opens an Internet handle
 * (direct or through a proxy), connects it to a host and opens a request on that connection. It
 * may then set options and headers, sends with HttpSendRequestA, which runs one exchange per
 * redirect hop, and reads the response through HttpQueryInfoA and InternetReadFile until
 * InternetCloseHandle releases the handles. Every exported call except InternetCloseHandle first
 * asks the fault-injection layer whether to fail, failures are reported through SetLastError, and
 * InternetCrackUrlA splits URL text without any handle.
 */
#include "platform/wininet/WinINet.h"

#include "platform/FaultInjection.h"
#include "platform/advapi32/KeyStore.h"
#include "platform/ncrypt/NCrypt.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// When the fault-injection layer picks this function, its chosen error becomes the last error and
// the caller returns its failure value before doing any work.
bool failsByFault(const char* function)
{
    DWORD error = 0;
    if (!Qeth::Platform::FaultInjection::shouldFail(function, error)) return false;
    SetLastError(error);
    return true;
}

// Sets the last error and hands back the given result, so that each failing path sets and returns
// in one statement.
template <typename Result>
Result fail(DWORD error, Result result)
{
    SetLastError(error);
    return result;
}

// The kind lets find refuse a live handle of the wrong sort with
// ERROR_INTERNET_INCORRECT_HANDLE_TYPE instead of casting it.
enum class Kind { Internet, Connection, Request };

// Common base of the handle objects; a handle is the address of this base, and find casts it back
// to the derived type after checking the kind.
struct Object {
    explicit Object(Kind kind) : kind(kind) {}
    virtual ~Object() = default;
    Kind kind;
};

// The proxy comes from InternetOpenA; port 80 stays in place when the proxy text names no port.
struct Internet : Object {
    Internet() : Object(Kind::Internet) {}
    std::string proxyHost;  // empty: direct
    unsigned short proxyPort = 80;
};

// Holding the Internet object keeps its proxy settings alive after that handle is closed. The
// timeouts are set per connection through InternetSetOptionA and are copied into each new session.
struct Connection : Object {
    Connection() : Object(Kind::Connection) {}
    std::shared_ptr<Internet> internet;
    std::string host;
    INTERNET_PORT port = 0;
    std::string proxyUser;
    std::string proxyPassword;
    // Milliseconds; WinINet's defaults.
    DWORD connectTimeout = 60000;
    DWORD sendTimeout = 30000;
    DWORD receiveTimeout = 30000;
};

// One request and, after a send, the session and response of its last exchange; it keeps its
// Connection alive.
struct Request : Object {
    Request() : Object(Kind::Request) {}
    std::shared_ptr<Connection> connection;
    std::string verb;
    std::string object;
    DWORD flags = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // The request owns the duplicate made by InternetSetOptionA, so it releases it here.
    ~Request() override
    {
        if (clientCertificate != nullptr) CertFreeCertificateContext(clientCertificate);
    }
    PCCERT_CONTEXT clientCertificate = nullptr;  // offered when the server asks for one
    // The time by which the send and every read must have finished (none: only the timeouts).
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // After the send.
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    // Head of the most recent exchange; exchange resets it before each receive, so a redirect
    // hop's headers do not carry over.
    Poco::Net::HTTPResponse response;
    // Stream owned by session; null before a successful send and after a failed one, which
    // HttpQueryInfoA and InternetReadFile treat as no response.
    std::istream* body = nullptr;
};

// Live handles: a handle is the address of its object, checked against this set.
struct Handles {
    // Guards both containers; every lookup, publish and close takes it.
    std::mutex mutex;
    // Membership test for handles, so a stale or foreign pointer is rejected before it is
    // dereferenced.
    std::set<Object*> live;
    // The table's own reference to each live object; removing it on close lets the object die once
    // no child or running call holds it.
    std::vector<std::shared_ptr<Object>> owners;
};

// Function-local static, built on first use and shared by all threads.
Handles& handles()
{
    static Handles instance;
    return instance;
}

// Registers the object as live and returns its raw address as the handle; the table keeps one
// reference until InternetCloseHandle.
HINTERNET publish(std::shared_ptr<Object> object)
{
    Handles& all = handles();
    std::lock_guard lock(all.mutex);
    all.live.insert(object.get());
    all.owners.push_back(object);
    return object.get();
}

// Null or unregistered handles give ERROR_INVALID_HANDLE, then a kind mismatch gives the type
// error. The returned shared pointer keeps the object alive for the caller even if another thread
// closes the handle meanwhile.
template <typename T>
std::shared_ptr<T> find(HINTERNET handle, Kind kind)
{
    Handles& all = handles();
    std::lock_guard lock(all.mutex);
    auto* object = static_cast<Object*>(handle);
    if (handle == nullptr || all.live.count(object) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (object->kind != kind) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    // Linear search of the owners for the reference that matches the live address.
    for (const auto& owner : all.owners)
        if (owner.get() == object) return std::static_pointer_cast<T>(owner);
    return nullptr;
}

// ASCII lowercase; casting to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Strips only spaces and tabs at both ends: "  a b \t" gives "a b", and an all-blank text gives
// "".
std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A client certificate whose private key cannot be used.
struct ClientCertificateError : std::runtime_error {
    ClientCertificateError() : std::runtime_error("client certificate without a usable key") {}
};

// The first X.509 verification error of the handshake on this thread (0: none).
thread_local int verificationError = 0;

// Leaves OpenSSL's verdict unchanged, so a failed check still aborts the handshake, and only
// records the first error code for sslError.
int verifyServer(int ok, X509_STORE_CTX* store)
{
    if (!ok && verificationError == 0) verificationError = X509_STORE_CTX_get_error(store);
    return ok;
}

// A context per connection: the system CA bundle (OpenSSL's default paths, SSL_CERT_FILE and
// SSL_CERT_DIR honoured) and OpenSSL's own check of the host name or address against the
// certificate.
// The certificate's private key as the layer keeps it (CryptoAPI container or CNG key).
bool privateKeyOf(PCCERT_CONTEXT certificate, Qeth::Platform::Keys::StoredKey& key)
{
    // Looks up the certificate's private key in the layer's key store without any user prompt,
    // accepting either a CryptoAPI provider or a CNG key.
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG,
                                           nullptr, &handle, &keySpec, &mustFree))
        return false;
    DWORD error = 0;
    // CERT_NCRYPT_KEY_SPEC means the handle is a CNG key; any other key spec means a CryptoAPI
    // provider with that spec.
    const bool found = keySpec == CERT_NCRYPT_KEY_SPEC ? Qeth::Platform::Keys::keyOfNCryptHandle(handle, key, error)
                                                       : Qeth::Platform::Keys::keyOfProvider(handle, keySpec, key, error);
    // The handle is released only when the acquire call hands over ownership, using the release
    // call that matches the handle's kind.
    if (mustFree) {
        if (keySpec == CERT_NCRYPT_KEY_SPEC) NCryptFreeObject(handle);
        else CryptReleaseContext(handle, 0);
    }
    // Success needs both the lookup and an actual key object.
    return found && key.key != nullptr;
}

// Builds a fresh TLS context for each exchange, bound to the current URI's host, with the client
// certificate when one is set. SSL is initialised once per process.
Poco::Net::Context::Ptr clientContext(const std::string& host, PCCERT_CONTEXT certificate)
{
    static std::once_flag once;
    std::call_once(once, [] { Poco::Net::initializeSSL(); });
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_RELAXED, 9, true);
    // Poco's own host check after the handshake is switched off, because OpenSSL checks the name
    // during verification through the parameters set below.
    context->enableExtendedCertificateVerification(false);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context->sslContext());
    Poco::Net::IPAddress address;
    // An IP literal is matched against the certificate's IP addresses, and any other host against
    // its DNS names.
    const bool set = Poco::Net::IPAddress::tryParse(host, address) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                                                   : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    // A host that OpenSSL cannot take as a check target ends the exchange as an SSL failure.
    if (set != 1) throw Poco::Net::SSLException("cannot check the server name " + host);
    // Peer verification with verifyServer as callback, so the first verification failure is
    // recorded.
    SSL_CTX_set_verify(context->sslContext(), SSL_VERIFY_PEER, verifyServer);
    // The key must be found, the certificate and key must load, and the key must match the
    // certificate; any failed step throws ClientCertificateError.
    if (certificate != nullptr) {
        Qeth::Platform::Keys::StoredKey key;
        if (!privateKeyOf(certificate, key) ||
            SSL_CTX_use_certificate_ASN1(context->sslContext(), static_cast<int>(certificate->cbCertEncoded),
                                         certificate->pbCertEncoded) != 1 ||
            SSL_CTX_use_PrivateKey(context->sslContext(), key.key.get()) != 1 ||
            SSL_CTX_check_private_key(context->sslContext()) != 1)
            throw ClientCertificateError();
    }
    return context;
}

// A zero code means the handshake failed for a reason other than verification. Any verification
// error not listed, such as an unknown issuer, is reported as an invalid CA.
DWORD sslError()
{
    switch (verificationError) {
    case 0: return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return ERROR_INTERNET_SEC_CERT_CN_INVALID;
    case X509_V_ERR_CERT_REVOKED: return ERROR_INTERNET_SEC_CERT_REVOKED;
    default: return ERROR_INTERNET_INVALID_CA;
    }
}

// Poco's failures as WinINet's error numbers.
DWORD errorOf(const Poco::Exception& error)
{
    if (dynamic_cast<const Poco::TimeoutException*>(&error)) return ERROR_INTERNET_TIMEOUT;
    if (dynamic_cast<const Poco::Net::HostNotFoundException*>(&error) ||
        dynamic_cast<const Poco::Net::NoAddressFoundException*>(&error) ||
        dynamic_cast<const Poco::Net::DNSException*>(&error))
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    if (dynamic_cast<const Poco::Net::ConnectionRefusedException*>(&error)) return ERROR_INTERNET_CANNOT_CONNECT;
    if (dynamic_cast<const Poco::Net::ConnectionResetException*>(&error)) return ERROR_INTERNET_CONNECTION_RESET;
    if (dynamic_cast<const Poco::Net::ConnectionAbortedException*>(&error)) return ERROR_INTERNET_CONNECTION_ABORTED;
    if (dynamic_cast<const Poco::Net::SSLException*>(&error)) return sslError();
    if (dynamic_cast<const Poco::Net::MessageException*>(&error)) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    if (dynamic_cast<const Poco::Net::NetException*>(&error)) return ERROR_INTERNET_CANNOT_CONNECT;
    return ERROR_INTERNET_CONNECTION_ABORTED;
}

// The multiplication is done in 64 bits, so 4294967295 ms becomes about 4.29e12 µs without
// overflow.
Poco::Timespan milliseconds(DWORD value) { return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(value) * 1000); }

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Without a deadline nothing ever expires.
bool expired(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// A per-operation timeout shortened to the time left before the deadline. The time left is rounded
// up to whole milliseconds (the socket waits count in milliseconds), so a wait that ends on it
// ends at or after the deadline; once it has passed, the shortest wait there is.
Poco::Timespan bounded(const Poco::Timespan& timeout, const Deadline& deadline)
{
    if (!deadline) return timeout;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    const Poco::Timespan rest(left <= 0 ? 1 : static_cast<Poco::Timespan::TimeDiff>(left) * 1000);
    return timeout.totalMicroseconds() == 0 || rest < timeout ? rest : timeout;
}

// The TCP socket of one exchange: every wait (connect, each send, each receive, and the waits of
// the TLS layer above it) takes the smaller of its timeout and the time left to the request's
// deadline, and no wait starts once the deadline has passed, so a server that answers a byte at a
// time within the timeout cannot hold the exchange past it.
class DeadlineSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    explicit DeadlineSocketImpl(Deadline deadline) : deadline(deadline) {}

    // Refuses to start connecting after the deadline; otherwise the connect wait is cut to the
    // time left.
    void connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) override
    {
        if (expired(deadline)) throw Poco::TimeoutException("request deadline passed");
        StreamSocketImpl::connect(address, bounded(timeout, deadline));
    }
    // Stores the unbounded value for arm to bound again later; it reaches the descriptor only when
    // one exists, because before that there is no socket to configure.
    void setReceiveTimeout(const Poco::Timespan& timeout) override
    {
        receiveTimeout = timeout;
        if (initialized()) StreamSocketImpl::setReceiveTimeout(bounded(timeout, deadline));
    }
    // Reports the bounded value, so a layer that waits on its own sees the time left rather than
    // the full timeout.
    Poco::Timespan getReceiveTimeout() override { return bounded(receiveTimeout, deadline); }
    void setSendTimeout(const Poco::Timespan& timeout) override
    {
        sendTimeout = timeout;
        if (initialized()) StreamSocketImpl::setSendTimeout(bounded(timeout, deadline));
    }
    Poco::Timespan getSendTimeout() override { return bounded(sendTimeout, deadline); }
    // Each send re-bounds both socket timeouts first, so a wait started late in the request gets
    // only what remains.
    int sendBytes(const void* buffer, int length, int flags) override
    {
        arm();
        return StreamSocketImpl::sendBytes(buffer, length, flags);
    }
    // Example: with a 30 s receive timeout and 5 s left before the deadline, this receive waits at
    // most 5 s.
    int receiveBytes(void* buffer, int length, int flags) override
    {
        arm();
        return StreamSocketImpl::receiveBytes(buffer, length, flags);
    }

    // Before a wait: refuses it past the deadline, otherwise bounds it by the time left.
    void arm()
    {
        // Without a deadline the timeouts stay as Poco set them.
        if (!deadline) return;
        if (expired(deadline)) throw Poco::TimeoutException("request deadline passed");
        StreamSocketImpl::setReceiveTimeout(bounded(receiveTimeout, deadline));
        StreamSocketImpl::setSendTimeout(bounded(sendTimeout, deadline));
    }

private:
    // Copied from the request when the socket is built; changing the request's deadline later
    // affects only exchanges started afterwards.
    Deadline deadline;
    // The timeouts as last set, before bounding; arm bounds them again before each call.
    Poco::Timespan receiveTimeout;
    Poco::Timespan sendTimeout;
};

// TLS over a DeadlineSocketImpl: the TLS layer reads and writes the descriptor itself, so each of
// its calls first bounds the descriptor's waits; its retries wait for the TCP socket's timeouts.
class DeadlineSecureSocketImpl : public Poco::Net::SecureStreamSocketImpl {
public:
    // The TLS layer takes ownership of tcp, and this class keeps a plain pointer to reach its
    // timeouts and arm.
    DeadlineSecureSocketImpl(DeadlineSocketImpl* tcp, Poco::Net::Context::Ptr context)
        : SecureStreamSocketImpl(tcp, context), tcp(tcp)
    {
    }
    // The timeout calls go to the TCP layer, so the stored values and the bounding live in one
    // place for both layers.
    void setReceiveTimeout(const Poco::Timespan& timeout) override { tcp->setReceiveTimeout(timeout); }
    Poco::Timespan getReceiveTimeout() override { return tcp->getReceiveTimeout(); }
    void setSendTimeout(const Poco::Timespan& timeout) override { tcp->setSendTimeout(timeout); }
    Poco::Timespan getSendTimeout() override { return tcp->getSendTimeout(); }
    // Each TLS write first bounds the descriptor's waits, because the TLS layer writes to the
    // descriptor directly.
    int sendBytes(const void* buffer, int length, int flags) override
    {
        tcp->arm();
        return SecureStreamSocketImpl::sendBytes(buffer, length, flags);
    }
    // Same for TLS reads, including any reads the handshake makes.
    int receiveBytes(void* buffer, int length, int flags) override
    {
        tcp->arm();
        return SecureStreamSocketImpl::receiveBytes(buffer, length, flags);
    }

private:
    DeadlineSocketImpl* tcp;  // owned by the TLS layer
};

// Hands a ready socket implementation to SecureStreamSocket through its SocketImpl constructor.
struct SecureSocket : Poco::Net::SecureStreamSocket {
    explicit SecureSocket(Poco::Net::SocketImpl* impl) : SecureStreamSocket(impl) {}
};

// The statuses followed as redirects; any other 3xx, such as 304, is returned to the caller as it
// is.
bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// One exchange with the server of `uri`; the response head is in request.response afterwards.
void exchange(Request& request, const Poco::URI& uri, bool secure, const std::string& verb, const char* body,
              std::size_t bodyLength)
{
    // Each call makes a new session and socket for the current URI, so every redirect hop connects
    // afresh to its own host and port.
    const Connection& connection = *request.connection;
    if (secure) {
        const Poco::Net::Context::Ptr context = clientContext(uri.getHost(), request.clientCertificate);
        // Ownership chain: the session holds the socket, the socket holds the TLS implementation,
        // and the TLS implementation holds the deadline-bound TCP socket.
        request.session = std::make_unique<Poco::Net::HTTPSClientSession>(
            SecureSocket(new DeadlineSecureSocketImpl(new DeadlineSocketImpl(request.deadline), context)));
    } else {
        request.session = std::make_unique<Poco::Net::HTTPClientSession>(
            Poco::Net::StreamSocket(new DeadlineSocketImpl(request.deadline)));
    }
    // Host and port come from the URI, not the connection, so a redirect to another server goes to
    // that server.
    request.session->setHost(uri.getHost());
    request.session->setPort(uri.getPort());
    // The proxy belongs to the Internet handle; credentials are sent only when a proxy user name
    // was set.
    if (!connection.internet->proxyHost.empty()) {
        request.session->setProxy(connection.internet->proxyHost, connection.internet->proxyPort);
        if (!connection.proxyUser.empty())
            request.session->setProxyCredentials(connection.proxyUser, connection.proxyPassword);
    }
    // The connection's timeouts in milliseconds become the session's, and the socket cuts each of
    // them to the deadline.
    request.session->setTimeout(milliseconds(connection.connectTimeout), milliseconds(connection.sendTimeout),
                                milliseconds(connection.receiveTimeout));

    // An empty path is sent as "/".
    Poco::Net::HTTPRequest message(verb, uri.getPathEtc().empty() ? "/" : uri.getPathEtc(),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    // The Host header carries the URI's host and port.
    message.setHost(uri.getHost(), uri.getPort());
    message.set("Accept", "*/*");
    message.set("User-Agent", "Network");
    // Caller headers come after the defaults, so a caller's Accept or User-Agent replaces them;
    // message.set keeps one value per name, so for a repeated name the last one is sent.
    for (const auto& [name, value] : request.headers) message.set(name, value);
    // POST and PUT always carry a Content-Length, even 0, so the server does not wait for a body;
    // other verbs carry one only with a body.
    if (bodyLength != 0 || verb == "POST" || verb == "PUT") message.setContentLength(static_cast<std::streamsize>(bodyLength));

    // Cleared right before sending, so sslError sees only this exchange's verification failure.
    verificationError = 0;
    std::ostream& out = request.session->sendRequest(message);
    if (bodyLength != 0) out.write(body, static_cast<std::streamsize>(bodyLength));
    // A fresh response object, so headers from an earlier hop do not survive a redirect.
    request.response = Poco::Net::HTTPResponse();
    request.body = &request.session->receiveResponse(request.response);
    // With badbit in the mask, a Poco exception raised during a read reaches InternetReadFile
    // instead of only marking the stream bad; reaching the end of the body does not throw.
    request.body->exceptions(std::ios::badbit);
}

}  // namespace

// Only proxy, preconfigured and direct access are accepted; preconfigured access is handled like
// direct, with no proxy.
HINTERNET InternetOpenA(LPCSTR, DWORD accessType, LPCSTR proxy, LPCSTR, DWORD)
{
    if (failsByFault("InternetOpenA")) return nullptr;
    auto internet = std::make_shared<Internet>();
    if (accessType == INTERNET_OPEN_TYPE_PROXY) {
        // "[scheme=][http://]host[:port]": the first entry of the list is used.
        std::string text = proxy == nullptr ? "" : trim(proxy);
        text = text.substr(0, text.find_first_of(" ;"));
        if (const auto equals = text.find('='); equals != std::string::npos) text = text.substr(equals + 1);
        if (lower(text).rfind("http://", 0) == 0) text = text.substr(7);
        if (text.empty()) return fail<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
        const auto colon = text.rfind(':');
        if (colon != std::string::npos) {
            const std::string port = text.substr(colon + 1);
            // The port must be 1 to 5 digits with a value from 1 to 65535; the length check keeps
            // stoul from overflowing.
            if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
                std::stoul(port) == 0 || std::stoul(port) > 65535)
                return fail<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
            internet->proxyPort = static_cast<unsigned short>(std::stoul(port));
            text.resize(colon);
        }
        internet->proxyHost = text;
    } else if (accessType != INTERNET_OPEN_TYPE_PRECONFIG && accessType != INTERNET_OPEN_TYPE_DIRECT) {
        return fail<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
    }
    return publish(internet);
}

// Only the HTTP service is accepted. Port 0 is stored and replaced by 80 or 443 at send time,
// depending on the secure flag.
HINTERNET InternetConnectA(HINTERNET internetHandle, LPCSTR serverName, INTERNET_PORT serverPort, LPCSTR, LPCSTR,
                           DWORD service, DWORD, DWORD_PTR)
{
    if (failsByFault("InternetConnectA")) return nullptr;
    auto internet = find<Internet>(internetHandle, Kind::Internet);
    if (!internet) return nullptr;
    if (serverName == nullptr || *serverName == '\0') return fail<HINTERNET>(ERROR_INTERNET_INVALID_URL, nullptr);
    if (service != INTERNET_SERVICE_HTTP) return fail<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
    auto connection = std::make_shared<Connection>();
    connection->internet = internet;
    connection->host = serverName;
    connection->port = serverPort;
    // Host and port are logged for the fault-injection layer.
    Qeth::Platform::FaultInjection::record("InternetConnectA host=" + connection->host +
                                           " port=" + std::to_string(serverPort));
    return publish(connection);
}

// The option decides which handle kind is required: timeouts and proxy credentials need a
// connection, while the deadline and client certificate need a request.
BOOL InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength)
{
    if (failsByFault("InternetSetOptionA")) return FALSE;
    // Reads the first 4 bytes as an unsigned number; a null buffer or one shorter than 4 bytes is
    // a bad option length.
    auto readNumber = [&](DWORD& target) {
        if (buffer == nullptr || bufferLength < 4) return fail<BOOL>(ERROR_INTERNET_BAD_OPTION_LENGTH, FALSE);
        std::uint32_t value = 0;
        std::memcpy(&value, buffer, 4);
        target = value;
        return BOOL(TRUE);
    };
    switch (option) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
    case INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT:
    case INTERNET_OPTION_CONTROL_SEND_TIMEOUT:
    case INTERNET_OPTION_DATA_SEND_TIMEOUT:
    case INTERNET_OPTION_DATA_RECEIVE_TIMEOUT:
    case INTERNET_OPTION_LISTEN_TIMEOUT: {
        auto connection = find<Connection>(handle, Kind::Connection);
        if (!connection) return FALSE;
        DWORD value = 0;
        if (!readNumber(value)) return FALSE;
        Qeth::Platform::FaultInjection::record("InternetSetOptionA option=" + std::to_string(option) +
                                               " value=" + std::to_string(value));
        // The connect timeout has its own field, while the control and data variants of send and
        // of receive share one field each, so the last one set wins.
        if (option == INTERNET_OPTION_CONNECT_TIMEOUT) connection->connectTimeout = value;
        if (option == INTERNET_OPTION_CONTROL_SEND_TIMEOUT || option == INTERNET_OPTION_DATA_SEND_TIMEOUT)
            connection->sendTimeout = value;
        if (option == INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT || option == INTERNET_OPTION_DATA_RECEIVE_TIMEOUT)
            connection->receiveTimeout = value;
        return TRUE;
    }
    case INTERNET_OPTION_PROXY_USERNAME:
    case INTERNET_OPTION_PROXY_PASSWORD: {
        auto connection = find<Connection>(handle, Kind::Connection);
        if (!connection) return FALSE;
        // The text is taken up to the first NUL within bufferLength: "user\0xx" with length 7
        // gives "user".
        std::string text = buffer == nullptr ? "" : std::string(static_cast<const char*>(buffer), bufferLength);
        text.resize(std::strlen(text.c_str()));
        Qeth::Platform::FaultInjection::record("InternetSetOptionA option=" + std::to_string(option) +
                                               " length=" + std::to_string(text.size()));
        (option == INTERNET_OPTION_PROXY_USERNAME ? connection->proxyUser : connection->proxyPassword) = text;
        return TRUE;
    }
    // The deadline counts from the moment of setting, not from the send: 5000 means the send and
    // all reads must finish within 5 s of this call, and 0 removes it.
    case INTERNET_OPTION_REQUEST_DEADLINE: {
        auto request = find<Request>(handle, Kind::Request);
        if (!request) return FALSE;
        DWORD value = 0;
        if (!readNumber(value)) return FALSE;
        if (value == 0) request->deadline.reset();
        else request->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(value);
        return TRUE;
    }
    case INTERNET_OPTION_CLIENT_CERT_CONTEXT: {
        auto request = find<Request>(handle, Kind::Request);
        if (!request) return FALSE;
        const auto* context = static_cast<PCCERT_CONTEXT>(buffer);
        // The buffer must hold a whole CERT_CONTEXT with encoded certificate bytes.
        if (context == nullptr || bufferLength < sizeof(CERT_CONTEXT) || context->pbCertEncoded == nullptr)
            return fail<BOOL>(ERROR_INTERNET_BAD_OPTION_LENGTH, FALSE);
        // Any earlier certificate is released before the duplicate of the new one is kept, so the
        // request holds at most one.
        if (request->clientCertificate != nullptr) CertFreeCertificateContext(request->clientCertificate);
        request->clientCertificate = CertDuplicateCertificateContext(context);
        return TRUE;
    }
    // Any other option is refused with ERROR_INTERNET_INVALID_OPTION.
    default: return fail<BOOL>(ERROR_INTERNET_INVALID_OPTION, FALSE);
    }
}

// Defaults to GET and "/", and prefixes a missing slash, so "index.html" becomes "/index.html".
// The flags are kept for the secure and no-redirect checks at send time.
HINTERNET HttpOpenRequestA(HINTERNET connectionHandle, LPCSTR verb, LPCSTR objectName, LPCSTR, LPCSTR, LPCSTR*,
                           DWORD flags, DWORD_PTR)
{
    if (failsByFault("HttpOpenRequestA")) return nullptr;
    auto connection = find<Connection>(connectionHandle, Kind::Connection);
    if (!connection) return nullptr;
    auto request = std::make_shared<Request>();
    request->connection = connection;
    request->verb = verb == nullptr || *verb == '\0' ? "GET" : verb;
    request->object = objectName == nullptr || *objectName == '\0' ? "/" : objectName;
    if (request->object.front() != '/') request->object.insert(0, "/");
    request->flags = flags;
    return publish(request);
}

// Adds CRLF-separated header lines and skips blank ones. Names match case-insensitively. A line
// without a name before its colon fails the call, but lines handled before it stay applied.
BOOL HttpAddRequestHeadersA(HINTERNET requestHandle, LPCSTR headers, DWORD headersLength, DWORD modifiers)
{
    if (failsByFault("HttpAddRequestHeadersA")) return FALSE;
    auto request = find<Request>(requestHandle, Kind::Request);
    if (!request) return FALSE;
    if (headers == nullptr) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    // A length of -1 means the text ends at its NUL.
    std::string text = headersLength == static_cast<DWORD>(-1) ? std::string(headers) : std::string(headers, headersLength);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // Moves past the CRLF; when the last line has none, start goes beyond the text and the
        // loop ends.
        start = end + 2;
        if (trim(line).empty()) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos || trim(line.substr(0, colon)).empty())
            return fail<BOOL>(ERROR_HTTP_INVALID_HEADER, FALSE);
        const std::string name = trim(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        auto existing = std::find_if(request->headers.begin(), request->headers.end(),
                                     [&](const auto& header) { return lower(header.first) == lower(name); });
        if (existing == request->headers.end()) {
            // REPLACE only changes existing headers; a new name with REPLACE is dropped.
            if (modifiers & HTTP_ADDREQ_FLAG_REPLACE) continue;
            request->headers.emplace_back(name, value);
        } else if (modifiers & HTTP_ADDREQ_FLAG_COALESCE) {
            // COALESCE takes precedence over REPLACE: an existing "Accept: a" plus "accept: b"
            // becomes "Accept: a, b".
            existing->second += ", " + value;
        } else if (modifiers & HTTP_ADDREQ_FLAG_REPLACE) {
            // REPLACE with an empty value removes the header.
            if (value.empty()) request->headers.erase(existing);
            else existing->second = value;
        } else if (modifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) {
            // ADD_IF_NEW refuses a name that is already present.
            return fail<BOOL>(ERROR_HTTP_INVALID_HEADER, FALSE);
        } else {
            // Without a modifier that applies, a second header of the same name is added.
            request->headers.emplace_back(name, value);
        }
    }
    return TRUE;
}

BOOL HttpSendRequestA(HINTERNET requestHandle, LPCSTR headers, DWORD headersLength, LPVOID optional,
                      DWORD optionalLength)
{
    if (failsByFault("HttpSendRequestA")) return FALSE;
    auto request = find<Request>(requestHandle, Kind::Request);
    if (!request) return FALSE;
    // Extra headers are added before anything is sent; if they are rejected, nothing is sent.
    if (headers != nullptr && headersLength != 0 &&
        !HttpAddRequestHeadersA(requestHandle, headers, headersLength, HTTP_ADDREQ_FLAG_ADD))
        return FALSE;
    // The target URI is built from the connection's host and port (0 becomes 80 or 443) and the
    // request path; Poco's URI setters throw on input they reject.
    bool secure = (request->flags & INTERNET_FLAG_SECURE) != 0;
    Poco::URI uri;
    try {
        uri.setScheme(secure ? "https" : "http");
        uri.setHost(request->connection->host);
        uri.setPort(request->connection->port != 0 ? request->connection->port
                                                   : (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT));
        uri.setPathEtc(request->object);
    } catch (const Poco::Exception&) {
        return fail<BOOL>(ERROR_INTERNET_INVALID_URL, FALSE);
    }
    std::string verb = request->verb;
    const char* body = static_cast<const char*>(optional);
    // Without a body pointer the given length is ignored.
    std::size_t bodyLength = optional == nullptr ? 0 : optionalLength;
    try {
        // One exchange per hop. The 11th exchange runs after 10 redirects have been followed, and
        // if it redirects again, the send fails.
        for (int redirects = 0;; ++redirects) {
            exchange(*request, uri, secure, verb, body, bodyLength);
            const int status = request->response.getStatus();
            // A redirect is left for the caller when auto-redirect is off or Location is missing;
            // the 3xx response can then be read like any other.
            if (!isRedirect(status) || (request->flags & INTERNET_FLAG_NO_AUTO_REDIRECT) ||
                !request->response.has("Location"))
                return TRUE;
            if (redirects == 10) return fail<BOOL>(ERROR_HTTP_REDIRECT_FAILED, FALSE);
            Poco::URI next(uri);
            // A relative Location is resolved against the current URI.
            next.resolve(request->response.get("Location"));
            const std::string scheme = lower(next.getScheme());
            if (scheme != "http" && scheme != "https") return fail<BOOL>(ERROR_HTTP_REDIRECT_FAILED, FALSE);
            // Going from https to http is refused, while going from http to https is followed.
            if (secure && scheme == "http") return fail<BOOL>(ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR, FALSE);
            secure = scheme == "https";
            uri = next;
            // 303 always becomes a bodyless GET, and 301 or 302 do so only for POST; 307, 308 and
            // other verbs keep their verb and body.
            if (status == 303 || ((status == 301 || status == 302) && verb == "POST")) {
                verb = "GET";
                body = nullptr;
                bodyLength = 0;
            }
        }
    } catch (const Poco::Exception& error) {
        request->body = nullptr;
        request->session.reset();
        return fail<BOOL>(errorOf(error), FALSE);
    } catch (const ClientCertificateError&) {
        request->body = nullptr;
        request->session.reset();
        return fail<BOOL>(ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, FALSE);
    } catch (const std::exception&) {
        request->body = nullptr;
        request->session.reset();
        return fail<BOOL>(ERROR_INTERNET_CONNECTION_ABORTED, FALSE);
    }
}

// Answers only the status code and the content length, and only after a successful send; the low
// 16 bits of infoLevel pick the item, and the higher bits choose its form.
BOOL HttpQueryInfoA(HINTERNET requestHandle, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD)
{
    if (failsByFault("HttpQueryInfoA")) return FALSE;
    auto request = find<Request>(requestHandle, Kind::Request);
    if (!request) return FALSE;
    if (request->body == nullptr) return fail<BOOL>(ERROR_HTTP_HEADER_NOT_FOUND, FALSE);
    const DWORD what = infoLevel & 0xFFFF;
    if ((what != HTTP_QUERY_STATUS_CODE && what != HTTP_QUERY_CONTENT_LENGTH) || bufferLength == nullptr)
        return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    std::uint64_t value = 0;
    if (what == HTTP_QUERY_STATUS_CODE) {
        value = static_cast<std::uint64_t>(request->response.getStatus());
    } else {
        const std::streamsize length = request->response.getContentLength64();
        // A response without a known length, such as a chunked one, has no content length to
        // report.
        if (length == Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH || length < 0)
            return fail<BOOL>(ERROR_HTTP_HEADER_NOT_FOUND, FALSE);
        value = static_cast<std::uint64_t>(length);
    }
    if (infoLevel & (HTTP_QUERY_FLAG_NUMBER | HTTP_QUERY_FLAG_NUMBER64)) {
        // NUMBER64 takes precedence and needs 8 bytes, while NUMBER needs 4; a missing or short
        // buffer gets the needed size back with ERROR_INSUFFICIENT_BUFFER.
        const DWORD size = (infoLevel & HTTP_QUERY_FLAG_NUMBER64) ? 8 : 4;
        if (buffer == nullptr || *bufferLength < size) {
            *bufferLength = size;
            return fail<BOOL>(ERROR_INSUFFICIENT_BUFFER, FALSE);
        }
        if (size == 8) {
            std::memcpy(buffer, &value, 8);
        } else {
            // A length beyond 32 bits has no 32-bit form.
            if (value > 0xFFFFFFFFu) return fail<BOOL>(ERROR_INVALID_DATA, FALSE);
            const std::uint32_t narrow = static_cast<std::uint32_t>(value);
            std::memcpy(buffer, &narrow, 4);
        }
        *bufferLength = size;
        return TRUE;
    }
    // The text form needs room for the NUL but reports the length without it: status 200 needs 4
    // bytes and reports 3.
    const std::string text = std::to_string(value);
    if (buffer == nullptr || *bufferLength < text.size() + 1) {
        *bufferLength = static_cast<DWORD>(text.size() + 1);
        return fail<BOOL>(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *bufferLength = static_cast<DWORD>(text.size());
    return TRUE;
}

// The byte count is zeroed before the later checks, so every failure after the argument check
// reports 0 bytes. A request with no response is an invalid handle, and a zero-byte request
// succeeds without reading.
BOOL InternetReadFile(HINTERNET requestHandle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead)
{
    if (failsByFault("InternetReadFile")) return FALSE;
    auto request = find<Request>(requestHandle, Kind::Request);
    if (!request) return FALSE;
    if (bytesRead == nullptr || (buffer == nullptr && bytesToRead != 0)) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    *bytesRead = 0;
    if (request->body == nullptr) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    if (bytesToRead == 0) return TRUE;
    try {
        // One byte, waited for; then only what is already buffered.
        char* const target = static_cast<char*>(buffer);
        std::istream& body = *request->body;
        // This read blocks for the first byte; a count of 0 means the body has ended, which the
        // call reports as success with 0 bytes.
        body.read(target, 1);
        if (body.gcount() == 0) return TRUE;
        // readsome takes only what is already buffered, so the call does not wait for more: asking
        // for 4096 with 1000 bytes arrived returns 1000.
        const std::streamsize more = bytesToRead > 1 ? body.readsome(target + 1, bytesToRead - 1) : 0;
        *bytesRead = static_cast<DWORD>(1 + more);
        return TRUE;
    } catch (const Poco::Exception& error) {
        return fail<BOOL>(errorOf(error), FALSE);
    } catch (const std::exception&) {
        return fail<BOOL>(ERROR_INTERNET_CONNECTION_ABORTED, FALSE);
    }
}

// Removing the handle from the live set makes later lookups fail at once; dropping the table's
// reference destroys the object unless a child or a running call still holds it. Closing a parent
// leaves its children open.
BOOL InternetCloseHandle(HINTERNET handle)
{
    Handles& all = handles();
    std::lock_guard lock(all.mutex);
    auto* object = static_cast<Object*>(handle);
    if (handle == nullptr || all.live.erase(object) == 0) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    // Children keep their parents alive until they are closed themselves.
    all.owners.erase(std::remove_if(all.owners.begin(), all.owners.end(),
                                    [&](const auto& owner) { return owner.get() == object; }),
                     all.owners.end());
    return TRUE;
}

// A length of 0 means the URL ends at its NUL. The scheme must be non-empty, made of letters,
// digits, '+', '-' or '.', and one of http, https or ftp in any case, followed by "//".
BOOL InternetCrackUrlA(LPCSTR url, DWORD urlLength, DWORD, LPURL_COMPONENTSA components)
{
    if (failsByFault("InternetCrackUrlA")) return FALSE;
    if (url == nullptr || components == nullptr || components->dwStructSize < sizeof(URL_COMPONENTSA))
        return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    const std::string text = urlLength == 0 ? std::string(url) : std::string(url, urlLength);
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 ||
        !std::all_of(text.begin(), text.begin() + static_cast<long>(colon),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
        return fail<BOOL>(ERROR_INTERNET_INVALID_URL, FALSE);
    const std::string scheme = text.substr(0, colon);
    INTERNET_SCHEME schemeNumber = INTERNET_SCHEME_UNKNOWN;
    INTERNET_PORT defaultPort = 0;
    if (lower(scheme) == "http") schemeNumber = INTERNET_SCHEME_HTTP, defaultPort = INTERNET_DEFAULT_HTTP_PORT;
    else if (lower(scheme) == "https") schemeNumber = INTERNET_SCHEME_HTTPS, defaultPort = INTERNET_DEFAULT_HTTPS_PORT;
    else if (lower(scheme) == "ftp") schemeNumber = INTERNET_SCHEME_FTP, defaultPort = 21;
    else return fail<BOOL>(ERROR_INTERNET_UNRECOGNIZED_SCHEME, FALSE);
    if (text.compare(colon + 1, 2, "//") != 0) return fail<BOOL>(ERROR_INTERNET_INVALID_URL, FALSE);

    const std::size_t authorityStart = colon + 3;
    // The authority runs to the first '/', '?' or '#', or to the end.
    const std::size_t authorityEnd = std::min(text.find_first_of("/?#", authorityStart), text.size());
    std::string authority = text.substr(authorityStart, authorityEnd - authorityStart);
    std::string user, password;
    // User info ends at the last '@' and is split at its first colon: "a:b@h:81" gives user "a",
    // password "b", host "h" and port 81.
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        const std::string credentials = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const auto separator = credentials.find(':');
        user = credentials.substr(0, separator);
        if (separator != std::string::npos) password = credentials.substr(separator + 1);
    }
    std::string host = authority;
    INTERNET_PORT port = defaultPort;
    const auto portColon = authority.rfind(':');
    // A ']' after the last colon means an IPv6 literal without a port, so the host keeps its
    // brackets and the default port. An empty port, as in "h:", also keeps the default port.
    if (portColon != std::string::npos && authority.find(']', portColon) == std::string::npos) {
        const std::string portText = authority.substr(portColon + 1);
        host = authority.substr(0, portColon);
        if (!portText.empty()) {
            if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit) ||
                std::stoul(portText) > 65535)
                return fail<BOOL>(ERROR_INTERNET_INVALID_URL, FALSE);
            port = static_cast<INTERNET_PORT>(std::stoul(portText));
        }
    }
    if (host.empty()) return fail<BOOL>(ERROR_INTERNET_INVALID_URL, FALSE);
    // The path runs from the authority to the first '?' or '#', and the extra info is the rest
    // with its marker: "/p?q#f" gives "/p" and "?q#f".
    const std::size_t extraStart = std::min(text.find_first_of("?#", authorityEnd), text.size());
    const std::string path = text.substr(authorityEnd, extraStart - authorityEnd);
    const std::string extra = text.substr(extraStart);

    // A null target gets length 0. A short buffer gets the size it needs, counting the NUL. A copy
    // reports the length without the NUL.
    auto put = [](const std::string& value, LPSTR& target, DWORD& length) {
        if (target == nullptr) {
            length = 0;
            return true;
        }
        if (length < value.size() + 1) {
            length = static_cast<DWORD>(value.size() + 1);
            return false;
        }
        std::memcpy(target, value.c_str(), value.size() + 1);
        length = static_cast<DWORD>(value.size());
        return true;
    };
    // Only components with a non-zero length field are filled, and all of them are tried, so every
    // buffer that is too short gets its needed size before the call fails.
    bool fits = true;
    if (components->dwSchemeLength != 0) fits &= put(scheme, components->lpszScheme, components->dwSchemeLength);
    if (components->dwHostNameLength != 0) fits &= put(host, components->lpszHostName, components->dwHostNameLength);
    if (components->dwUserNameLength != 0) fits &= put(user, components->lpszUserName, components->dwUserNameLength);
    if (components->dwPasswordLength != 0) fits &= put(password, components->lpszPassword, components->dwPasswordLength);
    if (components->dwUrlPathLength != 0) fits &= put(path, components->lpszUrlPath, components->dwUrlPathLength);
    if (components->dwExtraInfoLength != 0) fits &= put(extra, components->lpszExtraInfo, components->dwExtraInfoLength);
    if (!fits) return fail<BOOL>(ERROR_INSUFFICIENT_BUFFER, FALSE);
    // The scheme number and port are written only when every requested component fits.
    components->nScheme = schemeNumber;
    components->nPort = port;
    return TRUE;
}
