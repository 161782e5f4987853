/*
 * Checks how subjectAltName entries of a certificate turn into IcpBrasilExtension objects.
 * Table-driven tests call readRegistroGeral, readTituloEleitor and readOAB directly on fixed-width
 * strings. They check each field and the single log line that a failing substring cut leaves, with
 * fields preset to "-" so untouched ones show. The other tests build self-signed certificates
 * through TestPki and check the raw map readOtherNames returns. They also check which subclass
 * createIcpBrasilExtension picks from the entries present, and which of two overlapping entries
 * wins. A parameterised suite repeats natural-person reading across three ASN.1 string types and
 * two data layouts.
 */
#include "extension/certificate/IcpBrasilExtension.h"
#include "tests/support/HostTestEnvironment.h"
#include "tests/support/TestPki.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>

using namespace Qeth::Extension;
using Qeth::Test::CertSpec;
using Qeth::Test::Issued;
using Qeth::Test::LogCapture;
using Qeth::Test::OtherName;
using Qeth::Test::TestPki;

namespace {

const std::string birth = "01021990";  // 1 February 1990, ddmmyyyy
// cpf, nis and rg11 are 11 characters and rg15 is 15, so birth + cpf + nis is 30 characters, the
// base every registry length below is counted from.
const std::string cpf = "12345678909";
const std::string nis = "10987654321";
const std::string rg15 = "123456789012345";
const std::string rg11 = "12345678901";

// Common prefix of the std::out_of_range message that std::string::substr throws when its start
// lies past the end; each case appends the failing position and the string's length.
const std::string substrFailure = "basic_string::substr: __pos (which is ";

// The capture holds exactly the one line "<location>: <logged>", or nothing when logged is empty.
void expectLogged(const LogCapture& capture, const std::string& location, const std::string& logged)
{
    // Only messages() is compared, so the capture must hold either nothing or exactly that one
    // line.
    const auto messages = capture.messages();
    if (logged.empty())
        EXPECT_TRUE(messages.empty());
    else
        EXPECT_EQ(messages, std::vector<std::string> {location + ": " + logged});
}

// One readRegistroGeral input, the six fields expected afterwards and the log line it should
// leave.
struct RegistroGeralCase {
    const char* name;
    std::string value;
    // dataNascimento, cpf, nis, rg, orgaoExpedidor, ufOrgaoExpedidor; "-" = kept from before
    std::array<std::string, 6> expected;
    std::string logged;  // the log message, "" for none
};

TEST(IcpBrasilExtension, RegistroGeralLayout)
{
    // After the 30 fixed characters, the 50- and 55-character values take a 15-character RG while
    // 46, 45 and even 47 take 11. The issuing state is the last two characters and the issuing
    // body is whatever lies between the RG and them, so 47 gives the body "2345", the tail of
    // rg15, and 55 keeps the padding.
    const RegistroGeralCase cases[] = {
        {"50 characters, 15-character RG", birth + cpf + nis + rg15 + "SSP" + "DF",
         {"01/02/1990", cpf, nis, rg15, "SSP", "DF"}, ""},
        {"46 characters, 11-character RG", birth + cpf + nis + rg11 + "SSP" + "DF",
         {"01/02/1990", cpf, nis, rg11, "SSP", "DF"}, ""},
        {"45 characters", birth + cpf + nis + rg11 + "PC" + "SP", {"01/02/1990", cpf, nis, rg11, "PC", "SP"}, ""},
        {"47 characters: cut as a short RG", birth + cpf + nis + rg15 + "DF",
         {"01/02/1990", cpf, nis, rg15.substr(0, 11), "2345", "DF"}, ""},
        {"55 characters, padded issuing body", birth + cpf + nis + rg15 + "SSP     DF",
         {"01/02/1990", cpf, nis, rg15, "SSP     ", "DF"}, ""},
        {"30 characters: no RG part", birth + cpf + nis, {"01/02/1990", cpf, nis, "", "-", "-"},
         substrFailure + "41) > this->size() (which is 30)"},
        {"41 characters: empty rest", birth + cpf + nis + rg11, {"01/02/1990", cpf, nis, rg11, "", "-"},
         "basic_string::substr: __pos (which is 18446744073709551614) > this->size() (which is 0)"},
        {"8 characters: date only", birth, {"01/02/1990", "", "-", "-", "-", "-"},
         substrFailure + "19) > this->size() (which is 8)"},
        {"3 characters: nothing", "010", {"-", "-", "-", "-", "-", "-"}, substrFailure + "4) > this->size() (which is 3)"},
    };
    // Fields are stored in order and the first failing cut stops the rest. A cut starting exactly
    // at the end yields "" (rg at 30 of 30, cpf at 8 of 8); one past it throws, is logged, and
    // leaves later fields at "-". With "010" the date conversion fails first, so nothing changes.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        IcpBrasilExtension data {OtherNameMap {}};
        // Presetting "-" separates a field the parser never reached from one it set to an empty
        // string.
        data.dataNascimento = data.cpf = data.nis = data.rg = data.orgaoExpedidor = data.ufOrgaoExpedidor = "-";
        LogCapture capture;
        data.readRegistroGeral(test.value);
        EXPECT_EQ(data.dataNascimento, test.expected[0]);
        EXPECT_EQ(data.cpf, test.expected[1]);
        EXPECT_EQ(data.nis, test.expected[2]);
        EXPECT_EQ(data.rg, test.expected[3]);
        EXPECT_EQ(data.orgaoExpedidor, test.expected[4]);
        EXPECT_EQ(data.ufOrgaoExpedidor, test.expected[5]);
        // The log line is prefixed with the qualified name of the method that was parsing.
        expectLogged(capture, "Qeth::Extension::IcpBrasilExtension::readRegistroGeral", test.logged);
    }
}

struct TituloCase {
    const char* name;
    std::string value;
    std::array<std::string, 5> expected;  // titulo, zona, secao, municipio, uf; "-" = kept
    std::string logged;
};

TEST(IcpBrasilExtension, TituloEleitorLayout)
{
    // Voter data is a 12-character number, a 3-character zone and a 4-character section, 19 in
    // all. The last two characters are the state and anything between 19 and them is the
    // municipality: 30 characters give "BRASILIAD" and "FX", 23 give "BS" and "DF", and a single
    // extra character at 20 is ignored without a log.
    const TituloCase cases[] = {
        {"19 characters", "123456789012" "045" "0123", {"123456789012", "045", "0123", "-", "-"}, ""},
        {"30 characters", "123456789012" "045" "0123" "BRASILIA" "DF" "X",
         {"123456789012", "045", "0123", "BRASILIAD", "FX"}, ""},
        {"23 characters", "123456789012" "045" "0123" "BSDF", {"123456789012", "045", "0123", "BS", "DF"}, ""},
        {"20 characters: no municipality", "123456789012" "045" "0123" "X",
         {"123456789012", "045", "0123", "-", "-"}, ""},
        {"12 characters", "123456789012", {"123456789012", "", "-", "-", "-"},
         substrFailure + "15) > this->size() (which is 12)"},
        {"11 characters", "12345678901", {"12345678901", "-", "-", "-", "-"},
         substrFailure + "12) > this->size() (which is 11)"},
    };
    // As with the registry, 12 characters give an empty zone from a cut exactly at the end and
    // then fail on the section at 15. An 11-character value keeps the short number and fails on
    // the zone at 12.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        IcpBrasilExtensionPessoaFisica data {OtherNameMap {}};
        data.tituloEleitor = data.zonaEleitoral = data.secaoEleitoral = data.municipioEleitoral = data.ufEleitoral = "-";
        LogCapture capture;
        data.readTituloEleitor(test.value);
        EXPECT_EQ(data.tituloEleitor, test.expected[0]);
        EXPECT_EQ(data.zonaEleitoral, test.expected[1]);
        EXPECT_EQ(data.secaoEleitoral, test.expected[2]);
        EXPECT_EQ(data.municipioEleitoral, test.expected[3]);
        EXPECT_EQ(data.ufEleitoral, test.expected[4]);
        expectLogged(capture, "Qeth::Extension::IcpBrasilExtensionPessoaFisica::readTituloEleitor", test.logged);
    }
}

TEST(IcpBrasilExtension, OabLayout)
{
    IcpBrasilExtensionOAB data {OtherNameMap {}};
    // A nine-character value splits into a seven-character number and a two-letter section.
    data.readOAB("0123456DF");
    EXPECT_EQ(data.numeroOab, "0123456");
    EXPECT_EQ(data.seccionalOab, "DF");

    data.seccionalOab = "-";
    LogCapture capture;
    // With one character the number is still stored, then the section cut fails, is logged once
    // and leaves the preset "-".
    data.readOAB("7");
    EXPECT_EQ(data.numeroOab, "7");
    EXPECT_EQ(data.seccionalOab, "-");
    EXPECT_EQ(capture.messages(),
              std::vector<std::string> {"Qeth::Extension::IcpBrasilExtensionOAB::readOAB: basic_string::substr: __pos "
                                        "(which is 18446744073709551615) > this->size() (which is 1)"});
}

// The map a certificate with these subjectAltName entries yields.
// A certificate with only the subject and what the test adds.
CertSpec plainSpec() { return CertSpec::bare("Titular de Teste"); }

// Returns what readOtherNames finds in a self-signed certificate built from the spec.
OtherNameMap otherNamesOf(const CertSpec& spec)
{
    const Issued certificate = TestPki::selfSigned(spec);
    return readOtherNames(certificate.certificate.get());
}

TEST(IcpBrasilExtension, ReadsStringOtherNamesRawAndIgnoresOtherTypes)
{
    CertSpec spec = plainSpec();
    // Five bytes with a zero in the middle, so the map has to keep the full length rather than
    // stop at the zero.
    const std::string bytesWithZero("12\0" "34", 5);
    spec.otherNames = {
        {"2.16.76.1.3.1", V_ASN1_OCTET_STRING, bytesWithZero},
        {"2.16.76.1.3.2", V_ASN1_PRINTABLESTRING, "FULANO DE TAL"},
        {"2.16.76.1.3.3", V_ASN1_UTF8STRING, "12345678000195"},
        {"2.16.76.1.3.6", V_ASN1_IA5STRING, "000000000000"},
        {"2.16.76.1.3.7", V_ASN1_VISIBLESTRING, "111111111111"},
        {"2.16.76.1.3.8", V_ASN1_GENERALSTRING, "EQUIP"},
        {"2.16.76.1.3.5", V_ASN1_UNIVERSALSTRING, std::string("\0\0\0A", 4)},
        {"2.16.76.1.3.4", V_ASN1_BMPSTRING, std::string("\0A", 2)},
        {"2.16.76.1.4.2.1.1", V_ASN1_INTEGER, "42"},
        {"1.2.3.4", V_ASN1_PRINTABLESTRING, "other"},
        {"2.16.76.1.3.2", V_ASN1_PRINTABLESTRING, "BELTRANO"},
    };
    spec.emails = {"first@example.org", "titular@example.org"};
    spec.dnsNames = {"host.example.org"};
    // Seven string types come back as their raw bytes, including the embedded zero and the
    // four-byte universal string, while the BMP string and the integer entry are dropped. An
    // unrecognised OID is still kept, the second 2.16.76.1.3.2 replaces the first, the later of
    // the two e-mail addresses lands under "email", and the DNS name adds nothing.
    const OtherNameMap expected {
        {"1.2.3.4", "other"},
        {"2.16.76.1.3.1", bytesWithZero},
        {"2.16.76.1.3.2", "BELTRANO"},
        {"2.16.76.1.3.3", "12345678000195"},
        {"2.16.76.1.3.5", std::string("\0\0\0A", 4)},
        {"2.16.76.1.3.6", "000000000000"},
        {"2.16.76.1.3.7", "111111111111"},
        {"2.16.76.1.3.8", "EQUIP"},
        {"email", "titular@example.org"},
    };
    EXPECT_EQ(otherNamesOf(spec), expected);
}

TEST(IcpBrasilExtension, NoSubjectAltNameOrNoRecognisedEntryGivesNothing)
{
    // No subjectAltName gives an empty map and no extension, and a null certificate also gives
    // null.
    const Issued bare = TestPki::selfSigned(plainSpec());
    EXPECT_TRUE(readOtherNames(bare.certificate.get()).empty());
    EXPECT_EQ(createIcpBrasilExtension(bare.certificate.get()), nullptr);
    EXPECT_EQ(createIcpBrasilExtension(nullptr), nullptr);

    // A DNS name plus a lone 2.16.76.1.3.3 entry is still not enough for the factory to build an
    // extension.
    CertSpec foreign = plainSpec();
    foreign.dnsNames = {"host.example.org"};
    foreign.otherNames = {{"2.16.76.1.3.3", V_ASN1_PRINTABLESTRING, "12345678000195"}};
    const Issued certificate = TestPki::selfSigned(foreign);
    EXPECT_EQ(createIcpBrasilExtension(certificate.certificate.get()), nullptr);
}

// Returns whatever createIcpBrasilExtension makes of a self-signed certificate carrying these
// otherName entries and e-mail addresses, null when it recognises nothing.
std::unique_ptr<IcpBrasilExtension> extensionOf(const std::vector<OtherName>& otherNames,
                                                const std::vector<std::string>& emails = {})
{
    CertSpec spec = plainSpec();
    spec.otherNames = otherNames;
    spec.emails = emails;
    const Issued certificate = TestPki::selfSigned(spec);
    return createIcpBrasilExtension(certificate.certificate.get());
}

// Natural-person registry and voter data in the lengths real certificates use, in each string type.
struct PessoaFisicaForm {
    const char* name;
    std::string registro;  // 2.16.76.1.3.1
    std::string rg, orgao, uf;
    std::string titulo;  // 2.16.76.1.3.5
    std::string municipio, ufEleitoral;
};

// Lets googletest print a parameter by its form name.
void PrintTo(const PessoaFisicaForm& form, std::ostream* out) { *out << form.name; }

// The lengths match those traced in the layout tests; the 19-character voter value leaves
// municipality and state at the empty strings a new extension starts with.
const PessoaFisicaForm pessoaFisicaForms[] = {
    {"Registry50Voter30", birth + cpf + nis + rg15 + "SSP" + "DF", rg15, "SSP", "DF",
     "123456789012" "045" "0123" "BRASILIA" "DF" "X", "BRASILIAD", "FX"},
    {"Registry45Voter19", birth + cpf + nis + rg11 + "PC" + "SP", rg11, "PC", "SP", "123456789012" "045" "0123", "", ""},
};

// The int is the ASN.1 string type tag used for every otherName entry of a case, paired with a
// form.
class PessoaFisicaCertificate : public testing::TestWithParam<std::tuple<int, PessoaFisicaForm>> {};

TEST_P(PessoaFisicaCertificate, ReadsPersonVoterAndEmail)
{
    const auto& [type, form] = GetParam();
    LogCapture capture;
    const auto data = extensionOf({{"2.16.76.1.3.1", type, form.registro},
                                   {"2.16.76.1.3.5", type, form.titulo},
                                   {"2.16.76.1.3.6", type, "111111111111"},
                                   {"2.16.76.1.3.7", type, "222222222222"}},
                                  {"titular@example.org"});
    // Registry and voter entries without a bar entry yield the natural-person class and not the
    // lawyer subclass.
    const auto* person = dynamic_cast<const IcpBrasilExtensionPessoaFisica*>(data.get());
    ASSERT_NE(person, nullptr);
    EXPECT_EQ(dynamic_cast<const IcpBrasilExtensionOAB*>(data.get()), nullptr);
    EXPECT_EQ(person->dataNascimento, "01/02/1990");
    EXPECT_EQ(person->cpf, cpf);
    EXPECT_EQ(person->nis, nis);
    EXPECT_EQ(person->rg, form.rg);
    EXPECT_EQ(person->orgaoExpedidor, form.orgao);
    EXPECT_EQ(person->ufOrgaoExpedidor, form.uf);
    EXPECT_EQ(person->email, "titular@example.org");
    EXPECT_EQ(person->tituloEleitor, "123456789012");
    EXPECT_EQ(person->zonaEleitoral, "045");
    EXPECT_EQ(person->secaoEleitoral, "0123");
    EXPECT_EQ(person->municipioEleitoral, form.municipio);
    EXPECT_EQ(person->ufEleitoral, form.ufEleitoral);
    EXPECT_EQ(person->cei, "111111111111");  // the person's CEI wins for natural persons
    // Nothing may be captured at all for these well-formed values.
    EXPECT_TRUE(capture.lines().empty());
}

// Three string types times two forms give six cases, each named by joining a type label to the
// form name, as in OctetStringRegistry50Voter30.
INSTANTIATE_TEST_SUITE_P(StringTypes, PessoaFisicaCertificate,
                         testing::Combine(testing::Values(V_ASN1_OCTET_STRING, V_ASN1_PRINTABLESTRING, V_ASN1_UTF8STRING),
                                          testing::ValuesIn(pessoaFisicaForms)),
                         [](const auto& info) {
                             const int type = std::get<0>(info.param);
                             return (type == V_ASN1_OCTET_STRING      ? std::string("OctetString")
                                     : type == V_ASN1_PRINTABLESTRING ? std::string("PrintableString")
                                                                      : std::string("Utf8String")) +
                                    std::get<1>(info.param).name;
                         });

TEST(IcpBrasilExtension, ShortVoterDataKeepsPersonData)
{
    LogCapture capture;
    // The 10-character voter value keeps its number and fails at position 12 before the zone is
    // set, so the zone stays at its initial empty string while the registry data already read
    // remains.
    const auto data = extensionOf({{"2.16.76.1.3.1", V_ASN1_OCTET_STRING, birth + cpf + nis + rg11 + "SSP" + "DF"},
                                   {"2.16.76.1.3.5", V_ASN1_OCTET_STRING, "1234567890"}});
    const auto* person = dynamic_cast<const IcpBrasilExtensionPessoaFisica*>(data.get());
    ASSERT_NE(person, nullptr);
    EXPECT_EQ(person->rg, rg11);
    EXPECT_EQ(person->tituloEleitor, "1234567890");
    EXPECT_EQ(person->zonaEleitoral, "");
    EXPECT_EQ(capture.messages(),
              std::vector<std::string> {"Qeth::Extension::IcpBrasilExtensionPessoaFisica::readTituloEleitor: " +
                                        substrFailure + "12) > this->size() (which is 10)"});
}

TEST(IcpBrasilExtension, LegalEntityWithResponsiblePerson)
{
    // 2.16.76.1.3.4 carries a 50-character registry value in the natural-person layout, so the RG
    // takes 15 characters and "SSPSP" splits into body SSP and state SP. 2.16.76.1.3.2 gives the
    // responsible person's name and 2.16.76.1.3.3 gives cnpj.
    const auto data = extensionOf({{"2.16.76.1.3.4", V_ASN1_OCTET_STRING, "15051975" "98765432100" "00000000000" "000000000000000" "SSPSP"},
                                   {"2.16.76.1.3.2", V_ASN1_PRINTABLESTRING, "FULANO DE TAL"},
                                   {"2.16.76.1.3.3", V_ASN1_OCTET_STRING, "12345678000195"},
                                   {"2.16.76.1.3.6", V_ASN1_OCTET_STRING, "111111111111"},
                                   {"2.16.76.1.3.7", V_ASN1_OCTET_STRING, "222222222222"}},
                                  {"empresa@example.org"});
    const auto* entity = dynamic_cast<const IcpBrasilExtensionPessoaJuridica*>(data.get());
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->cnpj, "12345678000195");
    EXPECT_EQ(entity->nomeResponsavel, "FULANO DE TAL");
    EXPECT_EQ(entity->dataNascimento, "15/05/1975");
    EXPECT_EQ(entity->cpf, "98765432100");
    EXPECT_EQ(entity->rg, "000000000000000");
    EXPECT_EQ(entity->orgaoExpedidor, "SSP");
    EXPECT_EQ(entity->ufOrgaoExpedidor, "SP");
    EXPECT_EQ(entity->cei, "222222222222");  // the legal entity's CEI wins here
    EXPECT_EQ(entity->email, "empresa@example.org");
}

TEST(IcpBrasilExtension, EquipmentCertificate)
{
    // The 2.16.76.1.3.8 entry selects the equipment subclass, which still reads cnpj, the
    // responsible name and the 46-character responsible-person registry.
    const auto data = extensionOf({{"2.16.76.1.3.8", V_ASN1_PRINTABLESTRING, "SERVIDOR"},
                                   {"2.16.76.1.3.3", V_ASN1_PRINTABLESTRING, "12345678000195"},
                                   {"2.16.76.1.3.2", V_ASN1_PRINTABLESTRING, "FULANO DE TAL"},
                                   {"2.16.76.1.3.4", V_ASN1_PRINTABLESTRING, birth + cpf + nis + rg11 + "SSP" + "DF"}});
    const auto* equipment = dynamic_cast<const IcpBrasilExtensionEquipamento*>(data.get());
    ASSERT_NE(equipment, nullptr);
    EXPECT_EQ(equipment->cnpj, "12345678000195");
    EXPECT_EQ(equipment->nomeResponsavel, "FULANO DE TAL");
    EXPECT_EQ(equipment->cpf, cpf);
}

TEST(IcpBrasilExtension, LawyerHoldsPersonVoterAndBarData)
{
    // The bar entry 2.16.76.1.4.2.1.1 selects the lawyer subclass, which also carries the person
    // and voter fields read from the other two entries.
    const auto data = extensionOf({{"2.16.76.1.3.1", V_ASN1_OCTET_STRING, birth + cpf + nis + rg15 + "SSP" + "DF"},
                                   {"2.16.76.1.3.5", V_ASN1_OCTET_STRING, "123456789012" "045" "0123"},
                                   {"2.16.76.1.4.2.1.1", V_ASN1_OCTET_STRING, "0123456DF"}});
    const auto* lawyer = dynamic_cast<const IcpBrasilExtensionOAB*>(data.get());
    ASSERT_NE(lawyer, nullptr);
    EXPECT_EQ(lawyer->numeroOab, "0123456");
    EXPECT_EQ(lawyer->seccionalOab, "DF");
    EXPECT_EQ(lawyer->cpf, cpf);
    EXPECT_EQ(lawyer->tituloEleitor, "123456789012");
}

TEST(IcpBrasilExtension, ResponsiblePersonDataOverwritesPersonData)
{
    // With both registry entries present, the 45-character 2.16.76.1.3.4 value replaces what the
    // 2.16.76.1.3.1 value set, while the object stays a natural-person extension.
    const auto data = extensionOf({{"2.16.76.1.3.1", V_ASN1_OCTET_STRING, birth + cpf + nis + rg15 + "SSP" + "DF"},
                                   {"2.16.76.1.3.4", V_ASN1_OCTET_STRING, "15051975" "98765432100" + nis + rg11 + "PCSP"}});
    ASSERT_NE(dynamic_cast<const IcpBrasilExtensionPessoaFisica*>(data.get()), nullptr);
    EXPECT_EQ(data->cpf, "98765432100");
    EXPECT_EQ(data->dataNascimento, "15/05/1975");
    EXPECT_EQ(data->rg, rg11);
    EXPECT_EQ(data->orgaoExpedidor, "PC");
    EXPECT_EQ(data->ufOrgaoExpedidor, "SP");
}

TEST(IcpBrasilExtension, EmailOnlyCertificate)
{
    // With only an e-mail address the factory still returns an object of the exact base class, and
    // cpf, date and cei keep their empty defaults.
    const auto data = extensionOf({}, {"titular@example.org"});
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(typeid(*data), typeid(IcpBrasilExtension));
    EXPECT_EQ(data->email, "titular@example.org");
    EXPECT_EQ(data->cpf, "");
    EXPECT_EQ(data->dataNascimento, "");
    EXPECT_EQ(data->cei, "");
}

TEST(IcpBrasilExtension, MalformedPersonDataIsLoggedAndTheRestRead)
{
    LogCapture capture;
    // The three-character registry value fails at the date conversion and is logged under the
    // base-class method, so date and cpf stay empty while voter data and e-mail are still read.
    const auto data = extensionOf({{"2.16.76.1.3.1", V_ASN1_PRINTABLESTRING, "010"},
                                   {"2.16.76.1.3.5", V_ASN1_PRINTABLESTRING, "123456789012" "045" "0123"}},
                                  {"titular@example.org"});
    const auto* person = dynamic_cast<const IcpBrasilExtensionPessoaFisica*>(data.get());
    ASSERT_NE(person, nullptr);
    EXPECT_EQ(person->dataNascimento, "");
    EXPECT_EQ(person->cpf, "");
    EXPECT_EQ(person->tituloEleitor, "123456789012");
    EXPECT_EQ(person->email, "titular@example.org");
    EXPECT_EQ(capture.messages(),
              std::vector<std::string> {"Qeth::Extension::IcpBrasilExtension::readRegistroGeral: " + substrFailure +
                                        "4) > this->size() (which is 3)"});
}

}  // namespace
