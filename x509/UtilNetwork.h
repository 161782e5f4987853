// A small blocking HTTP(S) client over WinINet: one call downloads the body of one address.
#pragma once

#include "base/ByteBuffer.h"
#include "platform/wininet/WinINet.h"
#include "x509/Certificate.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Qeth::X509 {

// An explicit proxy and its credentials; an empty address means no explicit proxy.
struct ProxySettings {
    std::string user;
    std::string password;
    std::string address;
};

struct DownloadRequest {
    std::string url;
    ProxySettings proxy;
    std::shared_ptr<Certificate> clientCertificate;  // offered for TLS client authentication
    std::vector<std::string> headers;                // each a complete header text
    std::string body;
    std::string verb = "GET";
    std::uint32_t flags = INTERNET_FLAG_RELOAD;
    // Longest body taken, in bytes (0: no limit): a longer one, announced or received, fails the
    // download before more of it is read.
    std::uint64_t maxBodySize = 0;
    // Longest time the whole download may take, in milliseconds (0: no limit): connecting, sending,
    // the response head and the body; each wait for the server stays bounded by the timeout as well.
    std::uint32_t maxTotalTime = 0;
};

// An address as WinINet splits it.
struct UrlParts {
    std::string host;
    std::string path;
    std::string scheme;
    std::string extra;
    std::uint16_t port = 0;
};

class UtilNetwork {
public:
    virtual ~UtilNetwork() = default;
    // On success `out` holds exactly the response body of a 200 answer.
    virtual void download(Base::ByteBuffer& out, const DownloadRequest& request) = 0;
    virtual void download(Base::ByteBuffer& out, const std::string& url, const ProxySettings& proxy,
                          const std::shared_ptr<Certificate>& clientCertificate,
                          const std::vector<std::string>& headers, const std::string& body,
                          const std::string& verb) = 0;
    virtual UrlParts crackUrl(const std::string& url) = 0;

    // Raises the network error that a WinINet error number stands for.
    [[noreturn]] static void winINetError(DWORD error);
};

class UtilNetworkImpl : public UtilNetwork {
public:
    UtilNetworkImpl() : timeout(15000) {}

    void download(Base::ByteBuffer& out, const DownloadRequest& request) override;
    void download(Base::ByteBuffer& out, const std::string& url, const ProxySettings& proxy,
                  const std::shared_ptr<Certificate>& clientCertificate, const std::vector<std::string>& headers,
                  const std::string& body, const std::string& verb) override;
    UrlParts crackUrl(const std::string& url) override;

    // Milliseconds, used for every WinINet timeout.
    int timeout;
};

}  // namespace Qeth::X509
