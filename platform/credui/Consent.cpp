// The texts of the layer's confirmations (Consent.h); the conversation itself is in CredUI.cpp.
#include "platform/credui/Consent.h"
#include "platform/credui/PromptText.h"

#include <openssl/bio.h>
#include <openssl/err.h>

namespace Qeth::Platform {
namespace {

// A name that a request may have chosen, shown as text and cut to 200 bytes of the prompt's line.
std::string shownName(const std::string& name) { return fittedText(shownText(name), 200); }

// The subject in RFC 2253 form, UTF-8, shown as text and cut to 300 bytes of the prompt's line, so
// that a certificate can neither lay out the prompt's text as it likes nor make its line too long
// for the prompt program.
std::string subjectOf(::X509* certificate)
{
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr) return {};
    X509_NAME_print_ex(out, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string text = length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
    BIO_free(out);
    ERR_clear_error();
    return fittedText(shownText(text), 300);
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

}  // namespace Qeth::Platform
