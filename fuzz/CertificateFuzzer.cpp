// Fuzz target: the certificate record, the layer's certificate contexts and the ICP-Brasil readers.
// The input is decoded as a DER certificate and every question the host asks of a certificate is
// asked, of a record of the bytes and of a record sharing the encoding of the layer's context for
// them, whose CERT_INFO is read whole; the bytes are walked for their layout; and they are also
// handed to each ICP-Brasil holder-data reader as the value of every otherName it reads.
#include "extension/certificate/Certificado.h"
#include "extension/certificate/IcpBrasilExtension.h"
#include "fuzz/FuzzEnvironment.h"
#include "platform/crypt32/CertificateLayout.h"
#include "platform/crypt32/WinCrypt.h"

#include <cstdint>
#include <exception>
#include <optional>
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

// Every byte the CERT_INFO points to, so that a pointer outside the context's memory is reported.
unsigned readCertInfo(const CERT_INFO& info)
{
    unsigned sum = 0;
    const auto read = [&sum](const BYTE* bytes, DWORD length) {
        for (DWORD i = 0; i < length; ++i) sum += bytes[i];
    };
    read(info.SerialNumber.pbData, info.SerialNumber.cbData);
    read(info.Issuer.pbData, info.Issuer.cbData);
    read(info.Subject.pbData, info.Subject.cbData);
    read(info.SignatureAlgorithm.Parameters.pbData, info.SignatureAlgorithm.Parameters.cbData);
    read(info.SubjectPublicKeyInfo.Algorithm.Parameters.pbData, info.SubjectPublicKeyInfo.Algorithm.Parameters.cbData);
    read(info.SubjectPublicKeyInfo.PublicKey.pbData, info.SubjectPublicKeyInfo.PublicKey.cbData);
    read(info.IssuerUniqueId.pbData, info.IssuerUniqueId.cbData);
    read(info.SubjectUniqueId.pbData, info.SubjectUniqueId.cbData);
    for (DWORD i = 0; i < info.cExtension; ++i)
        read(info.rgExtension[i].Value.pbData, info.rgExtension[i].Value.cbData);
    return sum;
}

void askOfContext(const std::uint8_t* data, std::size_t size)
{
    const PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, data, static_cast<DWORD>(size));
    if (context == nullptr) return;
    static volatile unsigned sink = 0;
    sink = sink + readCertInfo(*context->pCertInfo);
    // The record keeps the encoding after the context is gone.
    std::optional<Certificado> record;
    try {
        record.emplace(context->pbCertEncoded, context->cbCertEncoded);
    } catch (const std::exception&) {
        // Refused like any certificate; the context is freed all the same.
    }
    CertFreeCertificateContext(context);
    try {
        if (record) askEverything(*record);
    } catch (const std::exception&) {
        // As below: an error answer, not a finding.
    }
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
    if (size <= 0xFFFFFFFFu) askOfContext(data, size);
    Qeth::Platform::Cert::CertificateLayout layout;
    Qeth::Platform::Cert::readCertificateLayout(data, size, layout);
    readHolderData(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
