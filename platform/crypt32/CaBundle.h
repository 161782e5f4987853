// The reading of a CA bundle (a PEM file of certificates, such as the system's): the certificates
// of its blocks, in order, as DER.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Qeth::Platform::Cert {

// The machine's CA bundle (package ca-certificates).
constexpr const char* systemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// The certificates of a PEM file as OpenSSL's PEM reader gives them, in order, until the first
// block that it cannot read.
std::vector<std::string> pemCertificates(const char* path);

// The certificates of a PEM text laid out as the system bundles are: blocks of exactly
// "-----BEGIN CERTIFICATE-----", lines of nothing but Base64 with its padding at the very end, and
// "-----END CERTIFICATE-----", one per line ended by "\n", with lines that hold no "-----" (comments)
// between the blocks. For such a text OpenSSL's PEM reader gives the same certificates, line by line
// and several times slower; any other layout (headers, other or indented armour lines, blank lines
// or carriage returns in a block, white space after the Base64, a block cut short) gives nothing,
// and is left to OpenSSL's reader.
std::optional<std::vector<std::string>> plainPemCertificates(std::string_view text);

// The certificates of the CA bundle at `path`: read in one pass when it is laid out plainly
// (plainPemCertificates), else by OpenSSL's reader; none when it cannot be read.
std::vector<std::string> caBundleCertificates(const char* path);

}  // namespace Qeth::Platform::Cert
