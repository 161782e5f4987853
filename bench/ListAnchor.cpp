// The honest OpenSSL program that "list_certificates" is measured against: one process that does
// what the host must do for one paged list, written plainly with OpenSSL.
//
//   qeth-bench-list-anchor <platform root>     (one framed request on standard input)
//
// It reads the framed request, reads every certificate file of the user's "MY" folder and decodes
// each one, loads the system CA bundle and the "Root" and "CA" folders of both locations, then for
// the entries of the requested page ("control" page and size; no "control": every certificate)
// verifies the chain, extracts the listed fields and writes one framed JSON answer. Only the
// page's certificates stay decoded, as an honest program keeps only what it answers with.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Lists the folder's files whose names end in the four-character suffix and are longer than it, so
// a file named just ".cer" is skipped; a folder that cannot be opened gives an empty list.
std::vector<std::string> filesOf(const std::string& folder, const char* suffix)
{
    std::vector<std::string> names;
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) return names;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, suffix) == 0) names.push_back(folder + "/" + name);
    }
    ::closedir(directory);
    // Sorting fixes the order that pages are cut from, since readdir returns names in no set order
    // and the same page could otherwise hold different certificates from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes; a file that cannot be opened yields an empty string,
    // which decode then refuses.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

X509* decode(const std::string& der)
{
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 parses one DER certificate and returns null on malformed input; any bytes after the
    // first certificate are left unread.
    return d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
}

std::string hex(const unsigned char* bytes, std::size_t length)
{
    // Uppercase, two digits per byte, high nibble first: the byte 0x3F becomes "3F".
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string nameText(const X509_NAME* name, int nid)
{
    // Only the first entry of that type counts; a missing one gives an empty string, which the
    // subject list then leaves out.
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return "";
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    // The string's stored bytes are copied as they are, with no conversion to UTF-8.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
}

std::string timeText(const ASN1_TIME* time)
{
    std::tm broken {};
    // A time that cannot be parsed gives an empty string rather than a partial date.
    if (ASN1_TIME_to_tm(time, &broken) != 1) return "";
    char text[32];
    // Day first, then month, a four-digit year and 24-hour time.
    std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &broken);
    return text;
}

std::string octets(const ASN1_OCTET_STRING* value)
{
    return value == nullptr ? "" : hex(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)));
}

// Builds one JSON object for a certificate: it first verifies the chain against the trusted store
// with the CA folders as intermediates, then writes the fields with their keys in alphabetical
// order.
std::string entry(X509* certificate, const std::string& der, X509_STORE* trusted, STACK_OF(X509)* untrusted)
{
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, trusted, certificate, untrusted);
    const bool verified = X509_verify_cert(context) == 1;
    // The error is read before the context is freed, because it lives in the context.
    const int error = X509_STORE_CTX_get_error(context);
    X509_STORE_CTX_free(context);
    // Only these three failures get their own label; any other verification error, such as an
    // untrusted root, becomes plain "INVALID".
    const char* validity = verified ? "VALID"
                           : error == X509_V_ERR_CERT_HAS_EXPIRED ? "INVALID_EXPIRED"
                           : error == X509_V_ERR_CERT_NOT_YET_VALID ? "INVALID_NOT_VALID_YET"
                           : error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ? "INVALID_INCOMPLETE_CHAIN"
                                                                                     : "INVALID";

    const X509_NAME* subject = X509_get_subject_name(certificate);
    std::string parts;
    for (const auto& [label, nid] : std::vector<std::pair<const char*, int>>{
             {"Common Name", NID_commonName}, {"Email address", NID_pkcs9_emailAddress},
             {"Organization Name", NID_organizationName}, {"Organizational Unit Name", NID_organizationalUnitName},
             {"Locality Name", NID_localityName}, {"State or Province Name", NID_stateOrProvinceName},
             {"Country Name", NID_countryName}}) {
        const std::string value = nameText(subject, nid);
        if (value.empty()) continue;
        // Each present subject attribute becomes a {"type","value"} object in the fixed order
        // above; absent ones add nothing, not even a comma.
        parts += std::string(parts.empty() ? "" : ",") + "{\"type\":" + quoted(label) + ",\"value\":" + quoted(value) + "}";
    }
    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned int sha1Length = 0;
    // certId is the SHA-1 of the DER bytes as read from the file, so two files with identical
    // bytes get the same id.
    EVP_Digest(der.data(), der.size(), sha1, &sha1Length, EVP_sha1(), nullptr);
    // EVP_EncodeBlock writes four characters for every three input bytes plus a terminating NUL:
    // 1000 bytes need 4*334+1 = 1337, and the resize keeps the 1336 characters it reports.
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    base64.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), reinterpret_cast<const unsigned char*>(der.data()),
                        static_cast<int>(der.size()))));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    const EVP_PKEY* key = X509_get0_pubkey(certificate);

    std::string out = "{\"authorityKeyIdentifier\":" + quoted(octets(X509_get0_authority_key_id(certificate)));
    out += ",\"certId\":" + quoted(hex(sha1, sha1Length));
    out += ",\"certificateData\":" + quoted(base64);
    out += ",\"expirationDate\":" + quoted(timeText(X509_get0_notAfter(certificate)));
    out += ",\"issueDate\":" + quoted(timeText(X509_get0_notBefore(certificate)));
    out += ",\"issuer\":" + quoted(nameText(X509_get_issuer_name(certificate), NID_commonName));
    // A key that cannot be decoded reports a length of 0.
    out += ",\"keyLength\":" + std::to_string(key == nullptr ? 0 : EVP_PKEY_get_bits(key));
    out += ",\"name\":" + quoted(nameText(subject, NID_commonName));
    // The serial number's content bytes in hex, with no sign and no separators.
    out += ",\"serialNumber\":" + quoted(hex(ASN1_STRING_get0_data(serial), static_cast<std::size_t>(ASN1_STRING_length(serial))));
    out += ",\"subject\":[" + parts + "]";
    out += ",\"subjectKeyIdentifier\":" + quoted(octets(X509_get0_subject_key_id(certificate)));
    // trusted and validity both come from the same verification, so trusted is true exactly when
    // validity is "VALID".
    out += ",\"trusted\":" + std::string(verified ? "true" : "false");
    out += ",\"validity\":" + quoted(validity) + "}";
    return out;
}

// The integer after "key": in the request text, or `otherwise`.
long number(const std::string& request, const std::string& key, long otherwise)
{
    const auto at = request.find("\"" + key + "\":");
    // Adding 3 skips the two quotes and the colon, so for "size":50 parsing starts at 50; the
    // first match anywhere in the text counts, and a non-numeric value parses as 0.
    return at == std::string::npos ? otherwise : std::strtol(request.c_str() + at + key.size() + 3, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv)
{
    // Exactly one argument, the platform root, is required; anything else exits with 2.
    if (argc != 2) return 2;
    const std::string stores = std::string(argv[1]) + "/certstores";
    unsigned char header[4];
    if (std::fread(header, 1, 4, stdin) != 4) return 1;
    // The frame length is little-endian: the bytes 10 00 00 00 give 16.
    const std::uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    std::string request(length, '\0');
    if (std::fread(request.data(), 1, length, stdin) != length) return 1;
    const bool paged = request.find("\"control\"") != std::string::npos;
    const long size = number(request, "size", 200);
    const long page = number(request, "page", 0);

    // Every certificate of the store, read and decoded; only the page's are kept.
    const std::size_t first = paged ? static_cast<std::size_t>(page * size) : 0;
    // With page 2 and size 50, first is 100 and last is 150, so indices 100 to 149 are kept;
    // without "control" every certificate falls in range.
    const std::size_t last = paged ? first + static_cast<std::size_t>(size) : SIZE_MAX;
    std::vector<std::pair<X509*, std::string>> shown;
    std::size_t total = 0;
    for (const std::string& path : filesOf(stores + "/CurrentUser/MY", ".cer")) {
        std::string der = readFile(path);
        X509* certificate = decode(der);
        // Files that do not decode are skipped without being counted, so page indices count only
        // decodable certificates.
        if (certificate == nullptr) continue;
        // Certificates outside the page are freed at once, so only the page stays decoded.
        if (total >= first && total < last)
            shown.emplace_back(certificate, std::move(der));
        else
            X509_free(certificate);
        ++total;
    }

    // What the chains may use: the system CA bundle and the Root and CA folders.
    X509_STORE* trusted = X509_STORE_new();
    // The result is not checked; if the bundle cannot be loaded, chains can rest only on the Root
    // folders.
    X509_STORE_load_file(trusted, "/etc/ssl/certs/ca-certificates.crt");
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (const char* location : {"CurrentUser", "LocalMachine"}) {
        for (const std::string& path : filesOf(stores + "/" + location + "/Root", ".cer")) {
            X509* root = decode(readFile(path));
            // The store keeps its own reference to the certificate, so the local one is freed
            // next; X509_free does nothing on null.
            if (root != nullptr) X509_STORE_add_cert(trusted, root);
            X509_free(root);
        }
        for (const std::string& path : filesOf(stores + "/" + location + "/CA", ".cer"))
            if (X509* ca = decode(readFile(path))) sk_X509_push(untrusted, ca);
    }

    std::string answer = "{\"certificates\":[";
    for (std::size_t i = 0; i < shown.size(); ++i)
        answer += (i == 0 ? "" : ",") + entry(shown[i].first, shown[i].second, trusted, untrusted);
    answer += "]";
    // The answer reports page + 1, and hasNext is true when certificates remain past the page:
    // with last 150 and total 151 it is true.
    if (paged)
        answer += ",\"control\":{\"page\":" + std::to_string(page + 1) + ",\"size\":" + std::to_string(size) +
                  "},\"hasNext\":" + (last < total ? "true" : "false");
    answer += ",\"success\":true}";
    const std::uint32_t answerLength = static_cast<std::uint32_t>(answer.size());
    // The length prefix is little-endian, the same as the request's.
    const unsigned char lengthBytes[4] = {static_cast<unsigned char>(answerLength), static_cast<unsigned char>(answerLength >> 8),
                                          static_cast<unsigned char>(answerLength >> 16), static_cast<unsigned char>(answerLength >> 24)};
    std::fwrite(lengthBytes, 1, 4, stdout);
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);

    // The certificates and the stores are released only after the answer has been written and
    // flushed.
    for (auto& [certificate, der] : shown) X509_free(certificate);
    sk_X509_pop_free(untrusted, X509_free);
    X509_STORE_free(trusted);
    return 0;
}
