/*
 * Turns a certificate's subjectAltName into a map of OID text to raw value and builds the
 * holder-data object that fits its entries. createIcpBrasilExtension reads the map once, picks the
 * most specific class by which keys are present, and passes the same map down the constructor
 * chain. Each level fills only its own fields, and base constructors run first. The read methods
 * cut fixed-width fields, and they catch and log any cut that runs past the value's end.
 */
#include "extension/certificate/IcpBrasilExtension.h"

#include "extension/host/Logger.h"

#include <exception>

#include <openssl/asn1.h>
#include <openssl/objects.h>

namespace Qeth::Extension {

namespace {

// A pointer into the map, so a missing key is told apart from an empty value.
const std::string* find(const OtherNameMap& otherNames, const std::string& key)
{
    const auto entry = otherNames.find(key);
    return entry == otherNames.end() ? nullptr : &entry->second;
}

// The text without its last two characters (all of it when shorter).
std::string withoutLastTwo(const std::string& text)
{
    return text.substr(0, text.size() - 2);
}

// The last two characters; std::out_of_range when there are fewer.
std::string lastTwo(const std::string& text)
{
    return text.substr(text.size() - 2);
}

}  // namespace

IcpBrasilExtension::IcpBrasilExtension(const OtherNameMap& otherNames)
{
    // Later lines overwrite earlier ones. When both are present, the legal-entity responsible's
    // registro geral replaces each field it manages to cut, and CEI_PESSOA_JURIDICA wins over
    // CEI_PESSOA_FISICA here.
    if (const auto* value = find(otherNames, IcpBrasilOid::PESSOA_FISICA)) readRegistroGeral(*value);
    if (const auto* value = find(otherNames, IcpBrasilOid::RESPONSAVEL_PESSOA_JURIDICA)) readRegistroGeral(*value);
    if (const auto* value = find(otherNames, IcpBrasilOid::CEI_PESSOA_FISICA)) cei = *value;
    if (const auto* value = find(otherNames, IcpBrasilOid::CEI_PESSOA_JURIDICA)) cei = *value;
    if (const auto* value = find(otherNames, IcpBrasilOid::EMAIL)) email = *value;
}

IcpBrasilExtension::~IcpBrasilExtension() = default;

void IcpBrasilExtension::readRegistroGeral(const std::string& value)
{
    // ddmmyyyy, CPF (11), NIS (11), RG (15 in the long form, else 11), issuing body, its UF (2).
    // Each field is assigned as soon as it is cut: a short value keeps what came before.
    try {
        // substr throws when a start lies past the end and shortens a count that runs past it. A
        // value of 3 characters therefore throws here and sets nothing, while one of 6 characters
        // yields a two-digit year.
        const std::string year = value.substr(4, 4);
        const std::string month = value.substr(2, 2);
        const std::string day = value.substr(0, 2);
        dataNascimento = day + "/" + month + "/" + year;
        cpf = value.substr(8, 11);
        nis = value.substr(19, 11);
        std::string rest;
        // Example: a 50-character value takes RG from characters 30 to 44 and leaves 5 characters,
        // so the issuing body gets 3 and the UF gets 2. A 47-character value takes an 11-character
        // RG and leaves 6.
        if (value.size() > 47) {
            rg = value.substr(30, 15);
            rest = value.substr(45);
        } else {
            rg = value.substr(30, 11);
            rest = value.substr(41);
        }
        orgaoExpedidor = withoutLastTwo(rest);
        // A rest of fewer than two characters throws here, after orgaoExpedidor has already been
        // set.
        ufOrgaoExpedidor = lastTwo(rest);
    } catch (const std::exception& failure) {
        Logger::log("Qeth::Extension::IcpBrasilExtension::readRegistroGeral", failure.what(), 6);
    }
}

IcpBrasilExtensionPessoaFisica::IcpBrasilExtensionPessoaFisica(const OtherNameMap& otherNames)
    : IcpBrasilExtension(otherNames)
{
    // The voter-registration entry is read only for natural persons and the OAB subclass.
    if (const auto* value = find(otherNames, IcpBrasilOid::TITULO_ELEITOR)) readTituloEleitor(*value);
    // For natural persons the CEI of the person wins over that of a legal entity.
    if (const auto* value = find(otherNames, IcpBrasilOid::CEI_PESSOA_FISICA)) cei = *value;
}

IcpBrasilExtensionPessoaFisica::~IcpBrasilExtensionPessoaFisica() = default;

void IcpBrasilExtensionPessoaFisica::readTituloEleitor(const std::string& value)
{
    // Registration (12), zone (3), section (4), then municipality and its UF (2) when present.
    try {
        tituloEleitor = value.substr(0, 12);
        zonaEleitoral = value.substr(12, 3);
        secaoEleitoral = value.substr(15, 4);
        // With 21 characters or more, at least 2 remain after position 19, so lastTwo cannot
        // throw. Example: 25 characters leave 6, which split into 4 for the municipality and 2 for
        // the UF.
        if (value.size() >= 21) {
            const std::string rest = value.substr(19);
            municipioEleitoral = withoutLastTwo(rest);
            ufEleitoral = lastTwo(rest);
        }
    } catch (const std::exception& failure) {
        Logger::log("Qeth::Extension::IcpBrasilExtensionPessoaFisica::readTituloEleitor", failure.what(), 6);
    }
}

IcpBrasilExtensionOAB::IcpBrasilExtensionOAB(const OtherNameMap& otherNames)
    : IcpBrasilExtensionPessoaFisica(otherNames)
{
    if (const auto* value = find(otherNames, IcpBrasilOid::OAB)) readOAB(*value);
}

IcpBrasilExtensionOAB::~IcpBrasilExtensionOAB() = default;

void IcpBrasilExtensionOAB::readOAB(const std::string& value)
{
    // Registration number followed by the two letters of its section.
    try {
        // A value shorter than two characters keeps all of it as the number, then throws in
        // lastTwo, leaving seccionalOab unset.
        numeroOab = withoutLastTwo(value);
        seccionalOab = lastTwo(value);
    } catch (const std::exception& failure) {
        Logger::log("Qeth::Extension::IcpBrasilExtensionOAB::readOAB", failure.what(), 6);
    }
}

IcpBrasilExtensionPessoaJuridicaAbstract::IcpBrasilExtensionPessoaJuridicaAbstract(const OtherNameMap& otherNames)
    : IcpBrasilExtension(otherNames)
{
    // Both equipment and legal-entity holders get CNPJ and the responsible's name, and each is
    // copied unparsed.
    if (const auto* value = find(otherNames, IcpBrasilOid::CNPJ)) cnpj = *value;
    if (const auto* value = find(otherNames, IcpBrasilOid::NOME_RESPONSAVEL)) nomeResponsavel = *value;
}

IcpBrasilExtensionPessoaJuridicaAbstract::~IcpBrasilExtensionPessoaJuridicaAbstract() = default;

IcpBrasilExtensionPessoaJuridica::IcpBrasilExtensionPessoaJuridica(const OtherNameMap& otherNames)
    : IcpBrasilExtensionPessoaJuridicaAbstract(otherNames)
{
}

IcpBrasilExtensionPessoaJuridica::~IcpBrasilExtensionPessoaJuridica() = default;

IcpBrasilExtensionEquipamento::IcpBrasilExtensionEquipamento(const OtherNameMap& otherNames)
    : IcpBrasilExtensionPessoaJuridicaAbstract(otherNames)
{
}

IcpBrasilExtensionEquipamento::~IcpBrasilExtensionEquipamento() = default;

bool otherNameToString(const OTHERNAME* otherName, std::string& key, std::string& value)
{
    if (otherName == nullptr || otherName->type_id == nullptr || otherName->value == nullptr) return false;
    switch (otherName->value->type) {
    case V_ASN1_OCTET_STRING:
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_GENERALSTRING:
    case V_ASN1_UNIVERSALSTRING:
        break;
    default:
        return false;
    }
    const ASN1_STRING* text = otherName->value->value.asn1_string;
    if (text == nullptr) return false;
    char oid[256] = {};
    // With its last argument set to 1, the OID is always written in dotted-decimal form, never as
    // a short name, so keys match the IcpBrasilOid constants. Text longer than the buffer is cut
    // to fit.
    OBJ_obj2txt(oid, sizeof oid, otherName->type_id, 1);
    key = oid;
    // Raw octets, no character-set conversion.
    value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                 static_cast<std::size_t>(ASN1_STRING_length(text)));
    return true;
}

OtherNameMap readOtherNames(const X509* certificate)
{
    OtherNameMap otherNames;
    if (certificate == nullptr) return otherNames;
    // Null both when the extension is absent and when it fails to decode.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return otherNames;
    for (int index = 0; index < sk_GENERAL_NAME_num(names); ++index) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, index);
        if (name->type == GEN_OTHERNAME) {
            std::string key;
            std::string value;
            // A repeated OID keeps the value of its last entry.
            if (otherNameToString(name->d.otherName, key, value)) otherNames[key] = value;
        } else if (name->type == GEN_EMAIL && name->d.rfc822Name != nullptr) {
            otherNames[IcpBrasilOid::EMAIL].assign(
                reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.rfc822Name)),
                static_cast<std::size_t>(ASN1_STRING_length(name->d.rfc822Name)));
        }
    }
    // The map holds copies of the strings, so the decoded names can be freed here.
    GENERAL_NAMES_free(names);
    return otherNames;
}

std::unique_ptr<IcpBrasilExtension> createIcpBrasilExtension(const X509* certificate)
{
    const OtherNameMap otherNames = readOtherNames(certificate);
    // The order sets precedence: OAB, then equipment, then natural person, then legal-entity
    // responsible. A certificate with only email entries gets the base class. One carrying both
    // PESSOA_FISICA and EQUIPAMENTO becomes equipment, and a CNPJ without the others gives null.
    if (otherNames.contains(IcpBrasilOid::OAB)) return std::make_unique<IcpBrasilExtensionOAB>(otherNames);
    if (otherNames.contains(IcpBrasilOid::EQUIPAMENTO)) return std::make_unique<IcpBrasilExtensionEquipamento>(otherNames);
    if (otherNames.contains(IcpBrasilOid::PESSOA_FISICA)) return std::make_unique<IcpBrasilExtensionPessoaFisica>(otherNames);
    if (otherNames.contains(IcpBrasilOid::RESPONSAVEL_PESSOA_JURIDICA))
        return std::make_unique<IcpBrasilExtensionPessoaJuridica>(otherNames);
    if (otherNames.contains(IcpBrasilOid::EMAIL)) return std::make_unique<IcpBrasilExtension>(otherNames);
    return nullptr;
}

}  // namespace Qeth::Extension
