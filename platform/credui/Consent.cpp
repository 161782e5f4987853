// The texts of the layer's confirmations (Consent.h); the conversation itself is in CredUI.cpp.
#include "platform/credui/Consent.h"
#include "platform/credui/PromptText.h"
#include "platform/crypt32/CertInternal.h"
#include "platform/crypt32/DecodedCertificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <ctime>
#include <memory>

namespace Qeth::Platform {
namespace {

// A name that a request may have chosen, shown as text and cut to 200 bytes of the prompt's line.
std::string shownName(const std::string& name) { return fittedText(shownText(name), 200); }

// The name in RFC 2253 form, UTF-8.
std::string rfc2253Of(const X509_NAME* name)
{
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr) return {};
    X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string text = length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
    BIO_free(out);
    ERR_clear_error();
    return text;
}

// The subject in RFC 2253 form, shown as text and cut to 300 bytes of the prompt's line, so that a
// certificate can neither lay out the prompt's text as it likes nor make its line too long for the
// prompt program.
std::string subjectOf(::X509* certificate)
{
    return fittedText(shownText(rfc2253Of(X509_get_subject_name(certificate))), 300);
}

// The name's first common name in UTF-8 (its bytes as they are when they do not convert; the whole
// name in RFC 2253 form when it has none), shown as text and cut to 100 bytes of the prompt's line:
// four of them fit one question with its two chain markers.
std::string commonNameOf(const X509_NAME* name)
{
    std::string text;
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, X509_NAME_get_index_by_NID(name, NID_commonName, -1));
    if (entry == nullptr) {
        text = rfc2253Of(name);
    } else {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length >= 0) text.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
        else text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                         static_cast<std::size_t>(ASN1_STRING_length(value)));
        OPENSSL_free(utf8);
    }
    ERR_clear_error();
    return fittedText(shownText(text), 100);
}

// The day of a certificate's time as DD/MM/AAAA, in UTC.
std::string dayOf(const ASN1_TIME* time)
{
    std::tm broken{};
    char text[16] = "?";
    if (time != nullptr && ASN1_TIME_to_tm(time, &broken) == 1) std::strftime(text, sizeof text, "%d/%m/%Y", &broken);
    ERR_clear_error();
    return text;
}

// The certificate's thumbprint: the SHA-1 of its DER as upper-case hexadecimal.
std::string thumbprintOf(::X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = X509_digest(certificate, EVP_sha1(), digest, &length) == 1;
    ERR_clear_error();
    return done ? Cert::hexUpper(std::string(reinterpret_cast<const char*>(digest), length)) : "?";
}

// Whether the chain engine takes the certificate up to a root the user trusts (in a "Root" store
// or the system's CA bundle), each link signed by the next. Its dates do not count: an expired
// certificate of the user's still comes from the user's CA. A certificate that cannot be encoded
// has no chain, and no trust.
bool chainsToTrustedRoot(::X509* certificate)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    ERR_clear_error();
    if (length <= 0) return false;
    const PCCERT_CONTEXT context = Cert::createContext(der, static_cast<DWORD>(length));
    OPENSSL_free(der);
    if (context == nullptr) return false;
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    constexpr DWORD untrusted = CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_CYCLIC |
                                CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    const bool trusted = CertGetCertificateChain(nullptr, context, nullptr, nullptr, &parameters, 0, nullptr, &chain) &&
                         (chain->TrustStatus.dwErrorStatus & untrusted) == 0;
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(context);
    return trusted;
}

// A certificate as the question about a key's certificates names it: by the names and dates a
// page may copy from the user's certificate, and by what it cannot copy: whether the certificate's
// chain ends at a root the user trusts, and its thumbprint, which no other certificate has.
std::string namedCertificate(::X509* certificate)
{
    return "Emitido para: " + commonNameOf(X509_get_subject_name(certificate)) +
           "\nEmitido por: " + commonNameOf(X509_get_issuer_name(certificate)) +
           (chainsToTrustedRoot(certificate) ? " (cadeia confiável)" : " (cadeia não confiável)") + "\nVálido de " +
           dayOf(X509_get0_notBefore(certificate)) + " a " + dayOf(X509_get0_notAfter(certificate)) +
           "\nImpressão digital (SHA-1): " + thumbprintOf(certificate);
}

// A certificate object of a card by its value: the certificate named, or what the value is when it
// holds none (an empty object, such as a certificate kept by its URL, or bytes that do not decode).
std::string namedObject(const Der& value)
{
    if (value.empty()) return "Objeto de certificado vazio (sem conteúdo)";
    std::size_t used = 0;
    const std::unique_ptr<::X509, decltype(&X509_free)> certificate(
        decodeCertificate(value.data(), value.size(), used), X509_free);
    ERR_clear_error();
    if (certificate == nullptr || used != value.size())
        return "Objeto de certificado ilegível (" + std::to_string(value.size()) + " bytes)";
    return namedCertificate(certificate.get());
}

// Whether the text is asked whole: its prompt line ("SETDESC <text>") is not cut.
bool fitsQuestion(const std::string& description)
{
    return fittedText(description, assuanLineLimit - std::string("SETDESC").size() - 2) == description;
}

// The question about writing `added` in place of every certificate object in `destroyed`. Each of
// them is named; when they do not all fit the question, the first is named and the others counted.
std::string replaceQuestion(::X509* added, const std::vector<Der>& destroyed)
{
    const bool several = destroyed.size() > 1;
    const std::string start =
        (several ? "Um aplicativo pede para substituir os " + std::to_string(destroyed.size()) +
                       " certificados de uma chave privada do cartão."
                 : std::string("Um aplicativo pede para substituir o certificado de uma chave privada do cartão.")) +
        "\n\nNovo certificado:\n" + namedCertificate(added) +
        (several ? "\n\nCertificados atuais, que serão apagados do cartão:\n"
                 : "\n\nCertificado atual, que será apagado do cartão:\n");
    const std::string end = several ? "\n\nDeseja substituir os certificados?" : "\n\nDeseja substituir o certificado?";
    std::string all;
    for (const Der& value : destroyed) all += (all.empty() ? "" : "\n\n") + namedObject(value);
    const std::string whole = start + all + end;
    if (!several || fitsQuestion(whole)) return whole;
    const std::size_t more = destroyed.size() - 1;
    return start + namedObject(destroyed.front()) + "\n\nE mais " + std::to_string(more) +
           (more == 1 ? " certificado, que não cabe nesta mensagem." : " certificados, que não cabem nesta mensagem.") +
           end;
}

}  // namespace

DWORD confirmTrustedRoot(::X509* certificate, const std::string& thumbprint)
{
    return askUserToConfirm(
        "Aviso de Segurança",
        "Um aplicativo pede para instalar um certificado raiz confiável. Todo certificado emitido por ele "
        "passará a ser aceito como confiável para você.\n\nEmitido para: " +
            subjectOf(certificate) + "\nImpressão digital (SHA-1): " + thumbprint +
            "\n\nDeseja instalar este certificado?",
        "Sim", "Não");
}

DWORD confirmProtectedKeyUse(KeyUse use, const std::string& keyName, ::X509* certificate, const std::string& thumbprint)
{
    std::string description = use == KeyUse::Sign
                                  ? "Um aplicativo pede para assinar com a chave privada protegida \"" + shownName(keyName) + "\"."
                                  : "Um aplicativo pede para exportar a chave privada protegida \"" + shownName(keyName) +
                                        "\" junto com o seu certificado.";
    if (certificate != nullptr)
        description += "\n\nCertificado: " + subjectOf(certificate) + "\nImpressão digital (SHA-1): " + thumbprint;
    description += "\n\nDeseja permitir?";
    return askUserToConfirm("Chave privada protegida", description, "Permitir", "Recusar");
}

DWORD confirmAnotherKeyCertificate(KeyCertificate change, ::X509* added, const std::vector<Der>& current)
{
    if (change == KeyCertificate::Add)
        return askUserToConfirm(
            "Aviso de Segurança",
            "Um aplicativo pede para associar mais um certificado a uma chave privada que já tem um certificado."
            "\n\nNovo certificado:\n" +
                namedCertificate(added) + "\n\nCertificado atual:\n" + namedObject(current.empty() ? Der{} : current.front()) +
                "\n\nDeseja associar o novo certificado à chave?",
            "Sim", "Não");
    return askUserToConfirm("Aviso de Segurança", replaceQuestion(added, current), "Sim", "Não");
}

}  // namespace Qeth::Platform
