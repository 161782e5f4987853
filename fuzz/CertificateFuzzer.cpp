// Fuzz target: the certificate record and the ICP-Brasil readers. The input is decoded as a DER
// certificate and every question the host asks of a certificate is asked; the same bytes are also
// handed to each ICP-Brasil holder-data reader as the value of every otherName it reads.
#include "extension/certificate/Certificado.h"
#include "extension/certificate/IcpBrasilExtension.h"
#include "fuzz/FuzzEnvironment.h"

#include <cstdint>
#include <exception>
#include <string>

namespace {

using namespace Qeth::Extension;

void askEverything(const Certificado& certificate)
{
    certificate.obtemDer();
    certificate.obtemThumbprint();
    certificate.obtemEmissorDer();
    certificate.obtemSujeitoDer();
    for (const NomeDistinto& name : {certificate.obtemEmissor(), certificate.obtemSujeito()}) {
        name.obtemPais();
        name.obtemNomeComum();
        name.obtemEmail();
        name.obtemLocalidade();
        name.obtemOrganizacao();
        name.obtemEstado();
        name.obtemUnidadesOrganizacionais();
    }
    certificate.obtemNumeroSerie();
    certificate.obtemNumeroSerieDer();
    certificate.obtemAuthorityKeyIdentifier();
    certificate.obtemSubjectKeyIdentifier();
    certificate.isCA();
    certificate.isSelfIssued();
    certificate.obtemPoliticas();
    certificateTypeToString(certificate.obtemTipoCertificado());
    certificate.obtemIcpBrasilExtension();
    certificate.obtemNotBefore();
    certificate.obtemNotAfter();
    certificate.obtemNotAfterTexto();
    certificate.obtemChavePublica().obtemTamanho();
}

void readHolderData(const std::string& value)
{
    OtherNameMap otherNames;
    for (const std::string& oid :
         {IcpBrasilOid::PESSOA_FISICA, IcpBrasilOid::NOME_RESPONSAVEL, IcpBrasilOid::CNPJ,
          IcpBrasilOid::RESPONSAVEL_PESSOA_JURIDICA, IcpBrasilOid::TITULO_ELEITOR, IcpBrasilOid::CEI_PESSOA_FISICA,
          IcpBrasilOid::CEI_PESSOA_JURIDICA, IcpBrasilOid::EQUIPAMENTO, IcpBrasilOid::OAB, IcpBrasilOid::EMAIL})
        otherNames[oid] = value;
    IcpBrasilExtensionOAB lawyer(otherNames);
    IcpBrasilExtensionPessoaJuridica company(otherNames);
    IcpBrasilExtensionEquipamento equipment(otherNames);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Qeth::Fuzz::Environment environment;
    try {
        askEverything(Certificado(data, size));
    } catch (const std::exception&) {
        // A refused certificate is answered with an error; only a crash or a sanitizer report counts.
    }
    readHolderData(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
