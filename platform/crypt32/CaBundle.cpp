/*
 * Reads the certificates of a PEM bundle as DER strings, in file order. caBundleCertificates first
 * loads the whole file and tries plainPemCertificates, a strict single-pass parser that decodes
 * Base64 through CryptStringToBinaryA. Any layout it rejects gives nullopt, and the file is then
 * read again by pemCertificates through OpenSSL's PEM reader.
 */
#include "platform/crypt32/CaBundle.h"

#include "platform/crypt32/WinCrypt.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <fstream>

namespace Qeth::Platform::Cert {

std::vector<std::string> pemCertificates(const char* path)
{
    std::vector<std::string> certificates;
    BIO* file = BIO_new_file(path, "r");
    if (file == nullptr) return certificates;
    unsigned char* der = nullptr;
    long length = 0;
    // The loop stops at end of file or at the first unreadable block; the error this leaves on
    // OpenSSL's queue is cleared below.
    while (PEM_bytes_read_bio(&der, &length, nullptr, PEM_STRING_X509, file, nullptr, nullptr) == 1) {
        certificates.emplace_back(reinterpret_cast<const char*>(der), length > 0 ? static_cast<std::size_t>(length) : 0);
        OPENSSL_free(der);
        der = nullptr;
    }
    ERR_clear_error();
    BIO_free(file);
    return certificates;
}

std::optional<std::vector<std::string>> plainPemCertificates(std::string_view text)
{
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    // Built at compile time. '=' is left out of the table so that trailing padding can be counted
    // on its own.
    static constexpr std::array<bool, 256> isBase64 = [] {
        std::array<bool, 256> table {};
        for (const char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"))
            table[static_cast<unsigned char>(c)] = true;
        return table;
    }();
    std::vector<std::string> certificates;
    std::string body;
    bool inBlock = false;
    std::size_t padding = 0;
    for (std::size_t at = 0; at < text.size();) {
        // A last line without "\n" is still read: find gives npos, min clamps it to the size, and
        // `at` then passes the end.
        const std::size_t lineEnd = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, lineEnd - at);
        at = lineEnd + 1;
        if (!inBlock) {
            if (line == begin) {
                inBlock = true;
                body.clear();
                padding = 0;
            } else if (line.find("-----") != std::string_view::npos) {
                return std::nullopt;
            }
            continue;
        }
        if (line == end) {
            if (body.empty() || body.size() % 4 != 0) return std::nullopt;
            // Padding counts in the length, so 1600 Base64 characters give a buffer of 1200 bytes.
            std::string der(body.size() / 4 * 3, '\0');
            DWORD length = static_cast<DWORD>(der.size());
            if (!CryptStringToBinaryA(body.data(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64,
                                      reinterpret_cast<BYTE*>(der.data()), &length, nullptr, nullptr))
                return std::nullopt;
            // Shrinks to the bytes actually decoded; one '=' gives 1199.
            der.resize(length);
            certificates.push_back(std::move(der));
            inBlock = false;
            continue;
        }
        // Base64 only; the padding ends the block's text.
        if (line.empty() || padding != 0) return std::nullopt;
        std::size_t symbols = 0;
        while (symbols < line.size() && isBase64[static_cast<unsigned char>(line[symbols])]) ++symbols;
        if (symbols != line.size()) {
            // "QUJD==" gives 4 symbols and padding 2, while "AB=C" is rejected because a symbol
            // follows the '='.
            padding = line.size() - symbols;
            if (padding > 2 || line.find_first_not_of('=', symbols) != std::string_view::npos) return std::nullopt;
        }
        body.append(line);
    }
    if (inBlock) return std::nullopt;
    return certificates;
}

std::vector<std::string> caBundleCertificates(const char* path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    // An unopenable or empty file skips the fast path, and the OpenSSL reader then reopens it by
    // path.
    if (size > 0 && in.seekg(0) && in.read(text.data(), size)) {
        if (std::optional<std::vector<std::string>> plain = plainPemCertificates(text)) return std::move(*plain);
    }
    return pemCertificates(path);
}

}  // namespace Qeth::Platform::Cert
