#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

namespace Qeth::Extension {

// A reader of one distinguished name; owns its own copy of the name. Text getters return the
// first entry's raw string octets, "" when the attribute is absent.
class NomeDistinto {
public:
    explicit NomeDistinto(const X509_NAME* name);
    NomeDistinto(const NomeDistinto& other);
    NomeDistinto(NomeDistinto&& other) noexcept;
    NomeDistinto& operator=(NomeDistinto other) noexcept;
    ~NomeDistinto();

    std::string obtemPais() const;
    std::string obtemNomeComum() const;
    std::string obtemEmail() const;
    std::string obtemLocalidade() const;
    std::string obtemOrganizacao() const;
    std::string obtemEstado() const;
    // Every organizationalUnitName, in the order of the name.
    std::vector<std::string> obtemUnidadesOrganizacionais() const;

    std::string obtemTextoPorNid(int nid) const;

private:
    X509_NAME* name;
};

}  // namespace Qeth::Extension
