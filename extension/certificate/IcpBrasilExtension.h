// The holder data that ICP-Brasil certificates carry as otherName entries of their
// subjectAltName, cut into named text fields.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace Qeth::Extension {

// OID text (or "email" for the rfc822Name) -> the entry's raw value octets.
using OtherNameMap = std::map<std::string, std::string>;

namespace IcpBrasilOid {
inline const std::string PESSOA_FISICA = "2.16.76.1.3.1";
inline const std::string NOME_RESPONSAVEL = "2.16.76.1.3.2";
inline const std::string CNPJ = "2.16.76.1.3.3";
inline const std::string RESPONSAVEL_PESSOA_JURIDICA = "2.16.76.1.3.4";
inline const std::string TITULO_ELEITOR = "2.16.76.1.3.5";
inline const std::string CEI_PESSOA_FISICA = "2.16.76.1.3.6";
inline const std::string CEI_PESSOA_JURIDICA = "2.16.76.1.3.7";
inline const std::string EQUIPAMENTO = "2.16.76.1.3.8";
inline const std::string OAB = "2.16.76.1.4.2.1.1";
inline const std::string EMAIL = "email";
}  // namespace IcpBrasilOid

class IcpBrasilExtension {
public:
    explicit IcpBrasilExtension(const OtherNameMap& otherNames);
    virtual ~IcpBrasilExtension();

    // Birth date, CPF, NIS, RG and issuing body of a natural person (a failed cut is logged).
    void readRegistroGeral(const std::string& value);

    std::string cpf;
    std::string dataNascimento;
    std::string nis;
    std::string rg;
    std::string orgaoExpedidor;
    std::string ufOrgaoExpedidor;
    std::string email;
    std::string cei;
};

class IcpBrasilExtensionPessoaFisica : public IcpBrasilExtension {
public:
    explicit IcpBrasilExtensionPessoaFisica(const OtherNameMap& otherNames);
    ~IcpBrasilExtensionPessoaFisica() override;

    // Voter registration, zone, section, municipality and state (a failed cut is logged).
    void readTituloEleitor(const std::string& value);

    std::string tituloEleitor;
    std::string zonaEleitoral;
    std::string secaoEleitoral;
    std::string municipioEleitoral;
    std::string ufEleitoral;
};

class IcpBrasilExtensionOAB : public IcpBrasilExtensionPessoaFisica {
public:
    explicit IcpBrasilExtensionOAB(const OtherNameMap& otherNames);
    ~IcpBrasilExtensionOAB() override;

    // Bar registration number and its section (state); a failed cut is logged.
    void readOAB(const std::string& value);

    std::string numeroOab;
    std::string seccionalOab;
};

class IcpBrasilExtensionPessoaJuridicaAbstract : public IcpBrasilExtension {
public:
    explicit IcpBrasilExtensionPessoaJuridicaAbstract(const OtherNameMap& otherNames);
    ~IcpBrasilExtensionPessoaJuridicaAbstract() override;

    std::string cnpj;
    std::string nomeResponsavel;
};

class IcpBrasilExtensionPessoaJuridica : public IcpBrasilExtensionPessoaJuridicaAbstract {
public:
    explicit IcpBrasilExtensionPessoaJuridica(const OtherNameMap& otherNames);
    ~IcpBrasilExtensionPessoaJuridica() override;
};

class IcpBrasilExtensionEquipamento : public IcpBrasilExtensionPessoaJuridicaAbstract {
public:
    explicit IcpBrasilExtensionEquipamento(const OtherNameMap& otherNames);
    ~IcpBrasilExtensionEquipamento() override;
};

// The otherName entries (and the last rfc822Name, under "email") of the certificate's
// subjectAltName; empty without one.
OtherNameMap readOtherNames(const ::X509* certificate);

// One otherName as its type-id OID text and raw value octets; false (nothing written) when the
// value is not one of the string types that the holder data uses.
bool otherNameToString(const OTHERNAME* otherName, std::string& key, std::string& value);

// The holder data of the certificate, of the kind its entries show; null when it carries none of
// the recognised entries.
std::unique_ptr<IcpBrasilExtension> createIcpBrasilExtension(const ::X509* certificate);

}  // namespace Qeth::Extension
