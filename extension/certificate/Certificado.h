// The host's certificate record: one decoded certificate and every question the host asks of it.
#pragma once

#include "extension/certificate/CertificateType.h"
#include "extension/certificate/ChavePublica.h"
#include "extension/certificate/IcpBrasilExtension.h"
#include "extension/certificate/NomeDistinto.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/x509.h>

namespace Qeth::Extension {

class Certificado {
public:
    // Each constructor raises extension.not_expected when the certificate cannot be had.
    explicit Certificado(const std::vector<unsigned char>& der);
    Certificado(const unsigned char* der, std::size_t length);
    // Keeps its own duplicate; the caller keeps and frees the given one.
    explicit Certificado(const ::X509* certificate);
    Certificado(const Certificado& other);
    Certificado(Certificado&& other) noexcept;
    Certificado& operator=(const Certificado& other);
    Certificado& operator=(Certificado&& other) noexcept;
    virtual ~Certificado();

    std::vector<unsigned char> obtemDer() const;
    // SHA-1 of the DER (20 bytes).
    std::vector<unsigned char> obtemThumbprint() const;
    std::vector<unsigned char> obtemEmissorDer() const;
    std::vector<unsigned char> obtemSujeitoDer() const;
    NomeDistinto obtemEmissor() const;
    NomeDistinto obtemSujeito() const;
    // The serial number's content octets (big-endian, no tag, length or sign handling).
    std::vector<unsigned char> obtemNumeroSerie() const;
    // The serial number as a DER INTEGER.
    std::vector<unsigned char> obtemNumeroSerieDer() const;
    std::vector<unsigned char> obtemAuthorityKeyIdentifier() const;
    std::vector<unsigned char> obtemSubjectKeyIdentifier() const;
    bool isCA() const;
    // Its own issuer: the subject and authority key identifiers are equal where it states both;
    // where either is missing, its issuer name is its subject name.
    bool isSelfIssued() const;
    // Policy identifiers in dotted-decimal text, in extension order.
    std::vector<std::string> obtemPoliticas() const;
    CertificateType obtemTipoCertificado() const;
    // The ICP-Brasil holder data; null when the certificate carries none.
    std::unique_ptr<IcpBrasilExtension> obtemIcpBrasilExtension() const;
    ChavePublica obtemChavePublica() const;
    // Validity bounds; -1 where the local-time conversion cannot represent the date.
    std::int64_t obtemNotBefore() const;
    std::int64_t obtemNotAfter() const;
    // "DD/MM/YYYY HH:MM:SS" of a GeneralizedTime notAfter, "" otherwise.
    std::string obtemNotAfterTexto() const;

    // Set by the token lister for a token certificate; empty otherwise.
    std::string keyId;
    std::string modulePath;

private:
    // Takes the certificate at the start of the bytes; false when they do not begin with one.
    bool adopt(const unsigned char* bytes, std::size_t length);
    // The decoded certificate, decoded from `der` the first time it is asked for; null for a
    // record moved from. A record is not shared between threads.
    ::X509* x509() const;

    struct X509Deleter {
        void operator()(::X509* certificate) const { X509_free(certificate); }
    };
    // The DER of a record made from bytes, shared by its copies: a store certificate's own encoding
    // (the store keeps it while it is held here) or a copy of the given bytes. Null for a record
    // made from a decoded certificate.
    std::shared_ptr<const unsigned char[]> der;
    std::size_t derLength = 0;
    mutable std::unique_ptr<::X509, X509Deleter> certificate;
    // obtemDer's encoding, made the first time it is asked for.
    mutable std::vector<unsigned char> encoded;
};

// The time's digits read as local wall-clock time (so printing the result in local time shows the
// digits stored in the certificate); -1 when the date cannot be represented.
std::int64_t asn1TimeToTimeT(const ASN1_TIME* time);

}  // namespace Qeth::Extension
