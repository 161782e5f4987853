/*
 * Downloads one HTTP or HTTPS resource through WinINet and turns every failure into a library
 * exception. download cracks the address with crackUrl, then opens the session, connection and
 * request handles in that order. It applies proxy credentials, the fixed timeout, the headers and
 * an optional client certificate, sends the body, checks the status and reads the response in
 * chunks. The Handles guard closes whatever was opened however the call ends, so any step may
 * simply raise. WinINet error numbers from the send and the reads go through winINetError, except
 * a timeout past the caller's total deadline, which is reported as a slow download.
 */
#include "x509/UtilNetwork.h"

#include "base/QethException.h"
#include "x509/X509Messages.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace Qeth::X509 {
namespace {

// Location name passed to every raise on the download path, the helpers below included, so all of
// them report the same origin.
constexpr const char* DOWNLOAD = "Qeth::X509::UtilNetworkImpl::download";

// The handles of one download, closed in reverse order on every way out.
struct Handles {
    HINTERNET internet = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    // A handle left null, because its open failed or was never reached, is skipped, so a raise
    // after any step closes only what exists.
    ~Handles()
    {
        if (request != nullptr) InternetCloseHandle(request);
        if (connection != nullptr) InternetCloseHandle(connection);
        if (internet != nullptr) InternetCloseHandle(internet);
    }
};

// A failed WinINet call before the send: the call's name is the key, GetLastError the code.
[[noreturn]] void raiseCall(const char* call, const char* message, int line)
{
    // GetLastError is read here, so nothing that changes the thread's last error may run between
    // the failing WinINet call and this helper. InternetOpen and InternetConnect pass an empty
    // message text.
    Base::raise(Base::MessagePair{message, call}, static_cast<int>(GetLastError()), DOWNLOAD, line);
}

// Any rejected option raises with its WinINet error. The const_cast only adapts the read-only
// value to the API's non-const pointer parameter. length is in bytes, e.g. the user text without
// its terminator.
void setOption(HINTERNET handle, DWORD option, const void* value, DWORD length, int line)
{
    if (!InternetSetOptionA(handle, option, const_cast<void*>(value), length))
        raiseCall("InternetSetOption", "Erro ao setar opções de internet", line);
}

// A body beyond the size the caller accepts.
[[noreturn]] void raiseTooLong(std::uint64_t maxBodySize, int line)
{
    // Shares -10406 with the other download failures, and the appended detail carries the limit,
    // e.g. a 1000-byte limit gives " Detalhes: arquivo maior que 1000 bytes.".
    Base::raise(Messages::NETWORK_DOWNLOAD_REQUEST, -10406, DOWNLOAD, line,
                " Detalhes: arquivo maior que " + std::to_string(maxBodySize) + " bytes.");
}

// A download that took longer than the caller allows.
[[noreturn]] void raiseTooSlow(std::uint32_t maxTotalTime)
{
    // Uses the same code as a too-long body, so only the detail text, which holds the limit in
    // milliseconds, tells the two apart.
    Base::raise(Messages::NETWORK_DOWNLOAD_REQUEST, -10406, DOWNLOAD, __LINE__,
                " Detalhes: download não terminou em " + std::to_string(maxTotalTime) + " ms.");
}

}  // namespace

void UtilNetwork::winINetError(DWORD error)
{
    constexpr const char* WHERE = "Qeth::X509::UtilNetwork::winINetError";
    // Every branch raises. A timeout maps to -10408, a refused or reset connection to -10407, and
    // a bad certificate date or name or an HTTPS-to-HTTP redirect to -10409. Any other number
    // becomes the code itself under the generic download message.
    switch (error) {
    case ERROR_INTERNET_TIMEOUT: Base::raise(Messages::NETWORK_TIME_OUT, -10408, WHERE, 44);
    case ERROR_INTERNET_CANNOT_CONNECT:
    case ERROR_INTERNET_CONNECTION_RESET: Base::raise(Messages::NETWORK_CONNECTION, -10407, WHERE, 46);
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    case ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR:
        Base::raise(Messages::NETWORK_SSL_CONNECTION, -10409, WHERE, 50);
    default: Base::raise(Messages::NETWORK_DOWNLOAD_REQUEST, static_cast<int>(error), WHERE, 51);
    }
}

UrlParts UtilNetworkImpl::crackUrl(const std::string& url)
{
    // Fixed buffers receive the components, and InternetCrackUrlA fails when a component does not
    // fit its buffer, so such an address ends in the crack error below rather than being cut
    // short.
    char scheme[100] = {};
    char host[255] = {};
    char path[255] = {};
    char extra[255] = {};
    URL_COMPONENTSA components{};
    components.dwStructSize = sizeof components;
    components.lpszScheme = scheme;
    components.dwSchemeLength = sizeof scheme;
    components.lpszHostName = host;
    components.dwHostNameLength = sizeof host;
    components.lpszUrlPath = path;
    components.dwUrlPathLength = sizeof path;
    components.lpszExtraInfo = extra;
    components.dwExtraInfoLength = sizeof extra;
    if (!InternetCrackUrlA(url.c_str(), 0, 0, &components))
        Base::raise(Messages::NETWORK_URL_CRACK, -10405, "Qeth::X509::UtilNetworkImpl::crackUrl", 72);
    UrlParts parts;
    parts.host = host;
    parts.path = path;
    parts.scheme = scheme;
    parts.extra = extra;
    // nPort comes from the address or, when none is written, from the scheme's default; download
    // still treats 0 as port 80.
    parts.port = components.nPort;
    return parts;
}

void UtilNetworkImpl::download(Base::ByteBuffer& out, const std::string& url, const ProxySettings& proxy,
                               const std::shared_ptr<Certificate>& clientCertificate,
                               const std::vector<std::string>& headers, const std::string& body,
                               const std::string& verb)
{
    // flags, maxBodySize and maxTotalTime keep their defaults here, so this form has no size or
    // time limit and asks for a reload from the server.
    DownloadRequest request;
    request.url = url;
    request.proxy = proxy;
    request.clientCertificate = clientCertificate;
    request.headers = headers;
    request.body = body;
    request.verb = verb;
    download(out, request);
}

void UtilNetworkImpl::download(Base::ByteBuffer& out, const DownloadRequest& request)
{
    // Taken before the address is cracked and the handles are opened, so the total-time limit also
    // counts that setup.
    const auto started = std::chrono::steady_clock::now();
    const UrlParts parts = crackUrl(request.url);
    // An empty address selects the system's preconfigured settings and also skips the proxy
    // credentials below.
    const bool proxied = !request.proxy.address.empty();
    Handles handles;

    handles.internet = proxied
        ? InternetOpenA("Network", INTERNET_OPEN_TYPE_PROXY, request.proxy.address.c_str(), nullptr, 0)
        : InternetOpenA("Network", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (handles.internet == nullptr) raiseCall("InternetOpen", "", 106);

    handles.connection = InternetConnectA(handles.internet, parts.host.c_str(), parts.port == 0 ? 80 : parts.port,
                                          nullptr, nullptr, INTERNET_SERVICE_HTTP, INTERNET_FLAG_KEEP_CONNECTION, 0);
    if (handles.connection == nullptr) raiseCall("InternetConnect", "", 110);

    if (proxied) {
        setOption(handles.connection, INTERNET_OPTION_PROXY_USERNAME, request.proxy.user.c_str(),
                  static_cast<DWORD>(request.proxy.user.size()), 114);
        setOption(handles.connection, INTERNET_OPTION_PROXY_PASSWORD, request.proxy.password.c_str(),
                  static_cast<DWORD>(request.proxy.password.size()), 116);
    }
    // The instance-wide timeout, 15000 ms unless changed, is set on the connection handle for
    // every phase, so each single wait is bounded by it apart from maxTotalTime.
    const DWORD timeoutValue = static_cast<DWORD>(timeout);
    for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT,
                         INTERNET_OPTION_CONTROL_SEND_TIMEOUT, INTERNET_OPTION_DATA_SEND_TIMEOUT,
                         INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, INTERNET_OPTION_LISTEN_TIMEOUT})
        setOption(handles.connection, option, &timeoutValue, sizeof timeoutValue, 122);

    // Path and query go together as the object, e.g. "/a/b.crl" plus "?v=1" gives "/a/b.crl?v=1".
    const std::string object = parts.path + parts.extra;
    LPCSTR acceptTypes[] = {"*/*", nullptr};
    // The caller's flags are kept, and the secure flag is added only when the scheme is exactly
    // "https".
    const DWORD flags = request.flags | (parts.scheme == "https" ? INTERNET_FLAG_SECURE : 0);
    handles.request = HttpOpenRequestA(handles.connection, request.verb.c_str(), object.c_str(), nullptr, nullptr,
                                       acceptTypes, flags, 0);
    if (handles.request == nullptr) raiseCall("HttpOpenRequest", "Erro ao abrir requisição", 129);

    // ADD with COALESCE merges a header whose name is already on the request instead of rejecting
    // it, and any refusal aborts before sending.
    for (const std::string& header : request.headers)
        if (!HttpAddRequestHeadersA(handles.request, header.c_str(), static_cast<DWORD>(header.size()),
                                    HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_COALESCE))
            raiseCall("HttpAddRequestHeaders", "Erro ao adicionar headers no request", 134);

    if (request.clientCertificate)
        setOption(handles.request, INTERNET_OPTION_CLIENT_CERT_CONTEXT, request.clientCertificate->getCertContext(),
                  sizeof(CERT_CONTEXT), 138);

    // The total time bounds the whole exchange, the connection and the response head included: the
    // request carries the deadline, and a wait cut short by it fails as a time-out.
    using Clock = std::chrono::steady_clock;
    const auto deadline = started + std::chrono::milliseconds(request.maxTotalTime);
    // Only a WinINet timeout that ends at or after the deadline counts as too slow. A timeout
    // before it, e.g. one 15000 ms wait inside a 60000 ms budget, is reported as an ordinary
    // network timeout.
    const auto failed = [&](DWORD error) {
        if (request.maxTotalTime != 0 && error == ERROR_INTERNET_TIMEOUT && Clock::now() >= deadline)
            raiseTooSlow(request.maxTotalTime);
        winINetError(error);
    };
    if (request.maxTotalTime != 0) {
        // The remaining time is rounded up to whole milliseconds, e.g. 999.2 ms left becomes 1000,
        // so a nearly spent budget still gives a positive value. A value of 0 or less means the
        // setup has already used it all.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) raiseTooSlow(request.maxTotalTime);
        const DWORD leftValue = static_cast<DWORD>(left);
        setOption(handles.request, INTERNET_OPTION_REQUEST_DEADLINE, &leftValue, sizeof leftValue, __LINE__);
    }

    // An empty body goes as a null pointer with length 0.
    void* body = request.body.empty() ? nullptr : const_cast<char*>(request.body.data());
    if (!HttpSendRequestA(handles.request, nullptr, 0, body, static_cast<DWORD>(request.body.size())))
        failed(GetLastError());

    // A failed query leaves the status at 0, which is answered like any unexpected status.
    DWORD status = 0;
    DWORD statusLength = sizeof status;
    HttpQueryInfoA(handles.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &statusLength, nullptr);
    if (status == 407) Base::raise(Messages::NETWORK_PROXY_REQUIRED, -10404, DOWNLOAD, 148);
    // Any code other than 200, other 2xx answers such as 204 included, fails with the number in
    // the detail, e.g. " Detalhes: status code = 404.".
    if (status != 200)
        Base::raise(Messages::NETWORK_DOWNLOAD_REQUEST, -10406, DOWNLOAD, 150,
                    " Detalhes: status code = " + std::to_string(status) + ".");

    // A body longer than allowed is refused as soon as it is announced or has come in: it is never
    // held whole.
    if (request.maxBodySize != 0) {
        // When Content-Length is absent the query fails and only the read loop enforces the limit.
        // With a limit of 1000 and an announced 5000, the call fails before any body byte is read.
        std::uint64_t announced = 0;
        DWORD announcedLength = sizeof announced;
        if (HttpQueryInfoA(handles.request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER64, &announced,
                           &announcedLength, nullptr) &&
            announced > request.maxBodySize)
            raiseTooLong(request.maxBodySize, __LINE__);
    }

    constexpr DWORD chunk = 8192;
    // The buffer always keeps room for one more chunk after the bytes already read. out is
    // replaced at once, so its earlier contents are lost even if the download then fails.
    out = Base::ByteBuffer(chunk);
    std::size_t total = 0;
    for (;;) {
        DWORD read = 0;
        if (!InternetReadFile(handles.request, out.data() + total, chunk, &read)) failed(GetLastError());
        total += read;
        // Checked after each chunk, so at most one chunk beyond the limit is held. With a limit of
        // 10000, reads of 8192 and 3000 give 11192 and fail on the second read.
        if (request.maxBodySize != 0 && total > request.maxBodySize) raiseTooLong(request.maxBodySize, __LINE__);
        // Also checked on the final empty read, so a body that ends after the deadline still
        // fails.
        if (request.maxTotalTime != 0 && Clock::now() > deadline) raiseTooSlow(request.maxTotalTime);
        // Reads of 8192, 3000 and 0 grow the buffer to 16384, then 19384, and finally cut it to
        // 11192, the exact body.
        if (read == 0) {
            out.resize(total);
            break;
        }
        out.resize(total + chunk);
    }
}

}  // namespace Qeth::X509
