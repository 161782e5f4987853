#include "extension/Utilities.h"

#include "base/UtilConversor.h"
#include "base/UtilFile.h"
#include "extension/host/ErrorDescriptor.h"
#include "extension/host/ExtensionException.h"
#include "extension/host/RequestTypes.h"
#include "extension/ComplementAllowList.h"
#include "platform/kernel32/ErrorText.h"
#include "platform/wbem/Guid.h"
#include "platform/kernel32/WideText.h"
#include "x509/UtilNetwork.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>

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

std::string convertBinaryToString(int format, const Base::ByteBuffer& data)
{
    if (data.empty()) return "";
    switch (format) {
    case HEXADECIMAL: return Base::UtilConversor::binToHex(data);
    case BASE64: return Base::UtilConversor::binToBase64(data);
    default:
        raise(Errors::EXTENSION_NOT_IMPLEMENTED, std::to_string(format), "Qeth::Extension::Utilities::convertBinaryToString", 45);
    }
}

Base::ByteBuffer convertStringToBinary(int format, const std::string& text)
{
    switch (format) {
    case HEXADECIMAL: return Base::UtilConversor::hexToBin(text);
    case BASE64: return Base::UtilConversor::base64ToBin(text);
    default:
        raise(Errors::EXTENSION_NOT_IMPLEMENTED, std::to_string(format), "Qeth::Extension::Utilities::convertStringToBinary", 60);
    }
}

Base::ByteBuffer pemToDer(const std::string& text)
{
    std::string body = text;
    for (const std::string begin : {"-----BEGIN CERTIFICATE-----", "-----BEGIN X509 CRL-----"}) {
        if (const auto at = body.find(begin); at != std::string::npos) {
            body.erase(at, begin.size());
            break;
        }
    }
    // The END line counts only when at most 5 characters (a line break) follow it.
    for (const std::string end : {"-----END CERTIFICATE-----", "-----END X509 CRL-----"}) {
        const std::size_t window = end.size() + 5;
        if (body.size() < window) continue;
        if (const auto at = body.find(end, body.size() - window); at != std::string::npos) {
            body.erase(at, end.size());
            break;
        }
    }
    return Base::UtilConversor::base64ToBin(body);
}

std::string generateGuid()
{
    GUID guid{};
    CoCreateGuid(&guid);
    WCHAR wide[40] = {};
    StringFromGUID2(guid, wide, 40);
    char narrow[40] = {};
    WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof narrow, nullptr, nullptr);
    std::string text(narrow);
    if (text.size() >= 2) text = text.substr(1, text.size() - 2);
    return text;
}

std::string getLastErrorMessage()
{
    const DWORD code = GetLastError();
    if (code == 0) return "";
    LPSTR buffer = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    std::string message = length == 0 || buffer == nullptr ? "" : std::string(buffer, length);
    LocalFree(buffer);
    return message;
}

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
    // A plain GET without proxy, headers or body, bounded in size and in time, so that a hostile
    // server can neither fill the memory nor hold the install.
    X509::DownloadRequest request;
    request.url = url;
    request.maxBodySize = Build::complementMaxBytes;
    request.maxTotalTime = Build::complementDownloadMilliseconds;
    X509::UtilNetworkImpl network;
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

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    if (from.empty()) return text;
    std::size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        position += to.size();
    }
    return text;
}

}  // namespace Qeth::Extension::Utilities

std::list<Qeth::Extension::Certificado> readPkcs7Certificates(const Qeth::Base::ByteBuffer& data)
{
    ERR_load_crypto_strings();
    static const unsigned char nothing = 0;
    BIO* bio = BIO_new_mem_buf(data.empty() ? &nothing : data.data(), static_cast<int>(data.size()));
    PKCS7* pkcs7 = PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr);
    if (pkcs7 == nullptr) {
        BIO_reset(bio);
        pkcs7 = d2i_PKCS7_bio(bio, nullptr);
    }
    if (pkcs7 == nullptr) {
        BIO_free(bio);
        Qeth::Extension::raise(Qeth::Extension::Errors::REQUEST_JSON_INVALID_CHAIN, "", "readPkcs7Certificates", 275);
    }
    std::list<Qeth::Extension::Certificado> certificates;
    STACK_OF(X509)* set = nullptr;
    const int type = OBJ_obj2nid(pkcs7->type);
    if (type == NID_pkcs7_signed && pkcs7->d.sign != nullptr) set = pkcs7->d.sign->cert;
    else if (type == NID_pkcs7_signedAndEnveloped && pkcs7->d.signed_and_enveloped != nullptr)
        set = pkcs7->d.signed_and_enveloped->cert;
    try {
        for (int i = 0; set != nullptr && i < sk_X509_num(set); ++i) certificates.emplace_back(sk_X509_value(set, i));
    } catch (...) {
        PKCS7_free(pkcs7);
        BIO_free(bio);
        throw;
    }
    PKCS7_free(pkcs7);
    BIO_free(bio);
    return certificates;
}
