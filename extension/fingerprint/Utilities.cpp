// The complement libraries' allow-list and their downloads: the only code of the host that
// downloads, linked with fingerprint capture alone.
#include "extension/Utilities.h"

#include "base/UtilConversor.h"
#include "base/UtilFile.h"
#include "extension/host/ErrorDescriptor.h"
#include "extension/host/ExtensionException.h"
#include "extension/ComplementAllowList.h"
#include "x509/UtilNetwork.h"
#include "x509/X509Messages.h"

#include <openssl/evp.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace Qeth::Extension::Utilities {
namespace {

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string sha256Hex(const Base::ByteBuffer& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return Base::UtilConversor::binToHex(digest, static_cast<int>(length));
}

// The whole file; empty when it cannot be read (the stream raises when the path is a folder).
Base::ByteBuffer readFile(const std::string& path)
{
    try {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return Base::ByteBuffer(bytes);
    } catch (const std::exception&) {
        return Base::ByteBuffer();
    }
}

}  // namespace

std::vector<std::string> complementAllowList()
{
    std::vector<std::string> allowed;
    for (const char* const* digest = Build::complementSha256; *digest != nullptr; ++digest) allowed.emplace_back(*digest);
    return allowed;
}

bool isAllowedComplement(const Base::ByteBuffer& data, const std::vector<std::string>& allowedSha256)
{
    const std::string digest = sha256Hex(data);
    return std::any_of(allowedSha256.begin(), allowedSha256.end(),
                       [&](const std::string& allowed) { return upper(allowed) == digest; });
}

void downloadFileIfMissing(const std::string& url, const std::string& path)
{
    downloadFileIfMissing(url, path, complementAllowList());
}

void downloadFileIfMissing(const std::string& url, const std::string& path, const std::vector<std::string>& allowedSha256)
{
    // A file that is there but not allowed (planted, cut short, or of an older install) is
    // fetched again, as if it were missing.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && status.st_size != 0 && isAllowedComplement(readFile(path), allowedSha256))
        return;
    // The page chooses the address: only the schemes "http" and "https", written so, are fetched.
    // Any other (file:, ftp:, an "HTTPS" that would be spoken without TLS) is answered as an address
    // that cannot be read, as one that is no address at all is.
    X509::UtilNetworkImpl network;
    const std::string scheme = network.crackUrl(url).scheme;
    if (scheme != "http" && scheme != "https")
        Base::raise(X509::Messages::NETWORK_URL_CRACK, -10405, "Qeth::Extension::Utilities::downloadFileIfMissing",
                    __LINE__);
    // A plain GET without proxy, headers or body, bounded in size and in time, so that a hostile
    // server can neither fill the memory nor hold the install.
    X509::DownloadRequest request;
    request.url = url;
    request.maxBodySize = Build::complementMaxBytes;
    request.maxTotalTime = Build::complementDownloadMilliseconds;
    Base::ByteBuffer data;
    network.download(data, request);
    // A library is written (and so later loaded) only when the build allows its exact bytes.
    if (!isAllowedComplement(data, allowedSha256)) {
        static const ErrorDescriptor refused{-10406, "Ao enviar requisição para download. Detalhes: arquivo não permitido.",
                                             "network.download.request"};
        raise(refused, sha256Hex(data), "Qeth::Extension::Utilities::downloadFileIfMissing", __LINE__);
    }
    Base::UtilFile::write(data, path);
}

}  // namespace Qeth::Extension::Utilities
