/*
 * Wraps a certificate name that it owns and reads attribute text from it. Construction and copying
 * duplicate the given name, moving hands it over and leaves null behind, and assignment swaps with
 * a by-value copy, so each object frees exactly its own name. Every accessor on a null name
 * returns an empty string or list.
 */
#include "extension/certificate/NomeDistinto.h"

#include <utility>

#include <openssl/asn1.h>
#include <openssl/objects.h>

namespace Qeth::Extension {

NomeDistinto::NomeDistinto(const X509_NAME* name) : name(name == nullptr ? nullptr : X509_NAME_dup(name)) {}

NomeDistinto::NomeDistinto(const NomeDistinto& other) : NomeDistinto(other.name) {}

NomeDistinto::NomeDistinto(NomeDistinto&& other) noexcept : name(std::exchange(other.name, nullptr)) {}

// The parameter is a copy or a moved-in value, and it frees the old name when it goes out of
// scope.
NomeDistinto& NomeDistinto::operator=(NomeDistinto other) noexcept
{
    std::swap(name, other.name);
    return *this;
}

NomeDistinto::~NomeDistinto()
{
    // X509_NAME_free does nothing for a moved-from null name.
    X509_NAME_free(name);
}

std::string NomeDistinto::obtemPais() const { return obtemTextoPorNid(NID_countryName); }
std::string NomeDistinto::obtemNomeComum() const { return obtemTextoPorNid(NID_commonName); }
std::string NomeDistinto::obtemEmail() const { return obtemTextoPorNid(NID_pkcs9_emailAddress); }
std::string NomeDistinto::obtemLocalidade() const { return obtemTextoPorNid(NID_localityName); }
std::string NomeDistinto::obtemOrganizacao() const { return obtemTextoPorNid(NID_organizationName); }
std::string NomeDistinto::obtemEstado() const { return obtemTextoPorNid(NID_stateOrProvinceName); }

std::string NomeDistinto::obtemTextoPorNid(int nid) const
{
    if (name == nullptr) return "";
    // The first entry of the attribute, up to its first zero byte.
    const int length = X509_NAME_get_text_by_NID(name, nid, nullptr, 0);
    if (length < 0) return "";
    std::string buffer(static_cast<std::size_t>(length) + 1, '\0');
    X509_NAME_get_text_by_NID(name, nid, buffer.data(), length + 1);
    return std::string(buffer.c_str());
}

std::vector<std::string> NomeDistinto::obtemUnidadesOrganizacionais() const
{
    std::vector<std::string> units;
    if (name == nullptr) return units;
    // Each search resumes after the last position found and returns -1 once none remain, so
    // entries come back in name order.
    for (int position = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1); position >= 0;
         position = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, position)) {
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, position));
        // Raw octets with their full length, unlike obtemTextoPorNid, which stops at a zero byte.
        units.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                           static_cast<std::size_t>(ASN1_STRING_length(data)));
    }
    return units;
}

}  // namespace Qeth::Extension
