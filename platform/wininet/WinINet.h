// The WinINet subset of the layer: a blocking HTTP(S) client over Poco::Net.
//
// Handles form the WinINet tree: InternetOpenA gives the session (direct, or through an explicit
// proxy "host:port"), InternetConnectA a connection to one server (the proxy credentials and the
// timeouts are set on it), HttpOpenRequestA a request on that connection. HttpSendRequestA connects,
// sends the request and reads the response head; HttpQueryInfoA and InternetReadFile read the
// response. Redirects are followed as WinINet does (an https address that redirects to plain http
// fails with ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR).
//
// HTTPS checks the server's certificate against the system CA bundle (OpenSSL's default paths:
// SSL_CERT_FILE and SSL_CERT_DIR override them) and its name against the host. A failed check is
// reported with WinINet's security errors: ERROR_INTERNET_INVALID_CA for an issuer that is not
// trusted, ERROR_INTERNET_SEC_CERT_DATE_INVALID for a certificate out of its validity,
// ERROR_INTERNET_SEC_CERT_CN_INVALID for another name, ERROR_INTERNET_SEC_CERT_REVOKED, and
// ERROR_INTERNET_SECURITY_CHANNEL_ERROR for a handshake that fails otherwise.
//
// Failures set GetLastError to WinINet's numbers (below) and return FALSE/null. Every function
// answers a fault set with platform/FaultInjection.h under its own name.
#pragma once

#include "platform/crypt32/WinCrypt.h"
#include "platform/kernel32/Windows.h"

using HINTERNET = void*;
using DWORD_PTR = ULONG_PTR;
using INTERNET_PORT = WORD;

// WinINet's error numbers.
constexpr DWORD INTERNET_ERROR_BASE = 12000;
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
constexpr DWORD ERROR_INTERNET_BAD_OPTION_LENGTH = 12010;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR = 12040;
constexpr DWORD ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED = 12044;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_INTERNET_SEC_CERT_ERRORS = 12055;
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_HTTP_INVALID_HEADER = 12153;
constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
constexpr DWORD ERROR_INTERNET_SEC_CERT_REVOKED = 12170;

// InternetOpenA access types.
constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;

// InternetConnectA.
constexpr INTERNET_PORT INTERNET_INVALID_PORT_NUMBER = 0;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;
constexpr DWORD INTERNET_SERVICE_HTTP = 3;

// Request flags.
constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr DWORD INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000;

// InternetSetOptionA options. Timeouts are in milliseconds, given as a DWORD.
constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;
constexpr DWORD INTERNET_OPTION_SEND_TIMEOUT = 5;
constexpr DWORD INTERNET_OPTION_CONTROL_SEND_TIMEOUT = 5;
constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;
constexpr DWORD INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT = 6;
constexpr DWORD INTERNET_OPTION_DATA_SEND_TIMEOUT = 7;
constexpr DWORD INTERNET_OPTION_DATA_RECEIVE_TIMEOUT = 8;
constexpr DWORD INTERNET_OPTION_LISTEN_TIMEOUT = 11;
constexpr DWORD INTERNET_OPTION_PROXY_USERNAME = 43;
constexpr DWORD INTERNET_OPTION_PROXY_PASSWORD = 44;
// The buffer is a CERT_CONTEXT, kept (duplicated) by the request and offered to an HTTPS server
// with its private key as the layer's stores bind it; a certificate without a usable key fails the
// send with ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED.
constexpr DWORD INTERNET_OPTION_CLIENT_CERT_CONTEXT = 84;

// The layer's own option, on a request handle (a DWORD): the request must be done within this many
// milliseconds from now. It bounds the whole exchange of HttpSendRequestA (connect, TLS handshake,
// sending, the response head, redirects) and every InternetReadFile: each wait for the server takes
// the smaller of its timeout and the time left, and a call still waiting at that time, or needing
// to wait after it, fails with ERROR_INTERNET_TIMEOUT. 0 takes the bound away. Through a proxy, the tunnel to an https
// server is bounded by the timeouts only.
constexpr DWORD INTERNET_OPTION_REQUEST_DEADLINE = 0x10001;

// HttpAddRequestHeadersA modifiers.
constexpr DWORD HTTP_ADDREQ_FLAG_ADD_IF_NEW = 0x10000000;
constexpr DWORD HTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr DWORD HTTP_ADDREQ_FLAG_COALESCE = 0x40000000;
constexpr DWORD HTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

// HttpQueryInfoA: the status code, or the length the server announced for the body (absent for a
// body sent in chunks: ERROR_HTTP_HEADER_NOT_FOUND), as text or as a 32-bit or 64-bit number.
constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER64 = 0x08000000;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass, DWORD flags);
HINTERNET InternetConnectA(HINTERNET internet, LPCSTR serverName, INTERNET_PORT serverPort, LPCSTR userName,
                           LPCSTR password, DWORD service, DWORD flags, DWORD_PTR context);
BOOL InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength);
HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR objectName, LPCSTR version, LPCSTR referrer,
                           LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context);
// A length of (DWORD)-1 reads the headers up to their terminating zero; several header lines may be
// given, separated by CR LF.
BOOL HttpAddRequestHeadersA(HINTERNET request, LPCSTR headers, DWORD headersLength, DWORD modifiers);
BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional,
                      DWORD optionalLength);
BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index);
// Reads what has arrived of the body: waits (within the receive timeout) for at least one byte,
// then takes no more than is already there, so a slow server never holds the caller for a whole
// buffer. TRUE with 0 bytes read at the end of the body.
BOOL InternetReadFile(HINTERNET request, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead);
BOOL InternetCloseHandle(HINTERNET handle);

enum INTERNET_SCHEME : int {
    INTERNET_SCHEME_UNKNOWN = -1,
    INTERNET_SCHEME_DEFAULT = 0,
    INTERNET_SCHEME_FTP = 1,
    INTERNET_SCHEME_HTTP = 3,
    INTERNET_SCHEME_HTTPS = 4,
};

struct URL_COMPONENTSA {
    DWORD dwStructSize;
    LPSTR lpszScheme;
    DWORD dwSchemeLength;
    INTERNET_SCHEME nScheme;
    LPSTR lpszHostName;
    DWORD dwHostNameLength;
    INTERNET_PORT nPort;
    LPSTR lpszUserName;
    DWORD dwUserNameLength;
    LPSTR lpszPassword;
    DWORD dwPasswordLength;
    LPSTR lpszUrlPath;
    DWORD dwUrlPathLength;
    LPSTR lpszExtraInfo;
    DWORD dwExtraInfoLength;
};
using LPURL_COMPONENTSA = URL_COMPONENTSA*;

// Splits "scheme://[user[:password]@]host[:port][/path][?query|#fragment]". A component is copied
// when its buffer is given (length in characters with room for the terminating zero; a short
// buffer fails with ERROR_INSUFFICIENT_BUFFER), and left out when its length is 0. The port is the
// scheme's default when the address names none. Schemes other than http, https and ftp fail with
// ERROR_INTERNET_UNRECOGNIZED_SCHEME; an address without "scheme:" with ERROR_INTERNET_INVALID_URL.
// A urlLength of 0 reads the address up to its terminating zero.
BOOL InternetCrackUrlA(LPCSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTSA components);
