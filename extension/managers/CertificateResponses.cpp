// The answers of "sign", "list_certificates", "cert_req_generate", "cert_req_import",
// "export_certificate" and "list_readers".
#include "extension/host/RequestHandler.h"

#include "base/UtilConversor.h"
#include "certreq/CertificationRequest.h"
#include "extension/host/BuildSettings.h"
#include "extension/managers/CertificateManager_Windows.h"
#include "extension/managers/CertificateManager_pkcs11.h"
#include "extension/certificate/CertificateVerifier_Window.h"
#include "extension/host/Logger.h"
#include "extension/Utilities.h"
#include "platform/advapi32/PendingKeys.h"

#include <ctime>
#include <iomanip>
#include <iterator>
#include <sstream>

namespace Qeth::Extension {

namespace {

// Day, month and four-digit year separated by slashes, then a 24-hour time.
const std::string datePattern = "%d/%m/%Y %H:%M:%S";

// Upper-case hexadecimal, as the HEXADECIMAL format gives it; "" for no bytes.
std::string upperHex(const std::vector<unsigned char>& bytes)
{
    return Utilities::convertBinaryToString(HEXADECIMAL, Base::ByteBuffer(bytes));
}

// Empty values are skipped, so an absent attribute adds no part.
void appendNamePart(Json::Value& parts, const std::string& label, const std::string& value)
{
    if (value.empty()) return;
    Json::Value part(Json::objectValue);
    part["type"] = label;
    part["value"] = value;
    parts.append(part);
}

// Parts follow a fixed order whatever the certificate's order, with one part per organizational
// unit.
Json::Value subjectParts(const NomeDistinto& subject)
{
    Json::Value parts(Json::arrayValue);
    appendNamePart(parts, "Common Name", subject.obtemNomeComum());
    appendNamePart(parts, "Email address", subject.obtemEmail());
    appendNamePart(parts, "Organization Name", subject.obtemOrganizacao());
    for (const std::string& unit : subject.obtemUnidadesOrganizacionais())
        appendNamePart(parts, "Organizational Unit Name", unit);
    appendNamePart(parts, "Locality Name", subject.obtemLocalidade());
    appendNamePart(parts, "State or Province Name", subject.obtemEstado());
    appendNamePart(parts, "Country Name", subject.obtemPais());
    return parts;
}

}  // namespace

// The key source is chosen in order: a module path (PKCS#11 token) first, then a certificate id
// (store), else the key info id; a request holding both a module path and a certificate id signs
// on the token.
Json::Value RequestHandler::signWithRequestedKey()
{
    const std::string function = "Qeth::Extension::RequestHandler::sign";
    if (!modulePath.empty()) {
        CertificateManager_pkcs11::sign(keyId, modulePath, signatureItems, inputType);
    } else if (!certId.empty()) {
        Logger::log(function + ":584", "Sign request with CN = " + readerName + ", Fingerprint = " + certId, 6);
        CertificateManager::signWithCertificate(certId, signatureItems, inputType);
    } else {
        // A request that names no key at all is answered by RequestHandler::sign before it gets here.
        Logger::log(function + ":594", "Sign request with CN = " + readerName + ", 2.5.29.14 = " + keyInfoId, 6);
        CertificateManager::signWithKeyInfo(keyInfoId, inputType, readerNameForLocation(), provider, keyLocation,
                                            signatureItems, keySpec);
    }

    // Reached only when every signature was made: a failure answers the error alone.
    Json::Value response = buildBaseResponse("");
    // The request's nonce is echoed only when one was given.
    if (!nonce.empty()) response["nonce"] = nonce;
    Json::Value items(Json::arrayValue);
    for (const SignatureItem& item : signatureItems) {
        Json::Value element(Json::objectValue);
        if (!item.nonce.empty()) element["nonce"] = item.nonce;
        Json::Value hashes(Json::arrayValue);
        // One string per signature, in the order of the inputs, in the requested output format.
        for (const Base::ByteBuffer& signature : item.signatures)
            hashes.append(Utilities::convertBinaryToString(outputDataFormat, signature));
        element["hashes"] = hashes;
        items.append(element);
    }
    response["assinaturas"] = items;
    return response;
}

Json::Value RequestHandler::certReqGenerate()
{
    // A copy, so keySpec changes only when the request succeeded.
    int specifier = keySpec;
    // The new key's container stays marked until the answer that names it has been delivered: a
    // run killed before that leaves a key nobody can name, which the next writer removes.
    try {
        const Platform::MarkingNewKeyContainers marking;
        CertificateManager::requestCertificate(keyFlags, keyLocation, keyLength, readerNameForLocation(), provider,
                                               certificationRequest, signatureType, hashType, keyInfoId, specifier);
    } catch (...) {
        // A key that a failure leaves behind is named by the log (requestCertificate): it stays.
        Platform::commitPendingKeyContainers();
        throw;
    }
    // The reader's CSP may have answered another key spec; the answer reports that one.
    keySpec = static_cast<KeySpecifier>(specifier);
    Json::Value response = buildBaseResponse(Custom::brand + "_cert_req_generate");
    const Base::ByteBuffer request =
        encode == DER ? certificationRequest->encodeDer() : certificationRequest->encodePem();
    response["request"] = Utilities::convertBinaryToString(outputDataFormat, request);
    Json::Value keyInfo(Json::objectValue);
    keyInfo["id"] = keyInfoId;
    keyInfo["location"] = keyLocationtoStr(keyLocation);
    keyInfo["specifier"] = keySpec == EXCHANGE ? "EXCHANGE" : "SIGNATURE";
    // Reader details are reported only for keys on a token.
    if (keyLocation == TOKEN) {
        Json::Value reader(Json::objectValue);
        reader["provider"] = provider;
        reader["name"] = readerName;
        reader["device"] = device;
        keyInfo["reader"] = reader;
    }
    response["keyInfo"] = keyInfo;
    afterAnswer(Platform::commitPendingKeyContainers);
    return response;
}

Json::Value RequestHandler::certReqImport()
{
    // A certificate given as PEM text arrives as the bytes of that text.
    if (!certificate.empty() && certificate.data()[0] == '-')
        certificate = Utilities::pemToDer(std::string(reinterpret_cast<const char*>(certificate.data()), certificate.size()));
    // The thumbprint comes back as bytes; the answer gives it as hexadecimal text.
    const Base::ByteBuffer thumbprint = CertificateManager::certRequestImport(
        certificate, chain, keyInfoId, readerNameForLocation(), provider, keyLocation, keySpec);
    Json::Value response = buildBaseResponse(Custom::brand + "_cert_req_import");
    response["status"]["certId"] = Base::UtilConversor::binToHex(thumbprint);
    return response;
}

Json::Value RequestHandler::listCertificates()
{
    Json::Value response = buildBaseResponse("");
    // Store certificates come first; token certificates are appended after them.
    const std::shared_ptr<std::list<Certificado>> certificates = CertificateManager::listCertificates();
    if (!pkcs11Paths.empty())
        for (Certificado& token : CertificateManager_pkcs11::listCertificates(pkcs11Paths))
            certificates->push_back(std::move(token));
    const std::shared_ptr<CertificateVerifier> verifier = std::make_shared<CertificateVerifier_Window>();

    Json::Value entries(Json::arrayValue);
    // A page size of 0 answers the whole list, without control or hasNext.
    if (pageSize == 0) {
        for (const Certificado& certificate : *certificates) entries.append(buildCertificateEntry(certificate, verifier));
        response["certificates"] = entries;
        return response;
    }

    // A negative size counts as the unsigned number of its bits, as large as a page can be.
    const std::int64_t requested = page;
    const std::int64_t next = requested + 1;
    // The handler's page advances to the number the answer reports.
    page = static_cast<int>(next);
    const std::uint32_t size = static_cast<std::uint32_t>(pageSize);
    const std::uint64_t total = certificates->size();
    // Rounds up: 25 certificates at size 10 make 3 pages; none make 0, so page 0 then shows
    // nothing.
    const std::uint64_t pages = total / size + (total % size != 0 ? 1 : 0);
    Json::Value control(Json::objectValue);
    control["page"] = static_cast<Json::Int64>(next);
    control["size"] = pageSize;
    bool hasNext = false;
    if (static_cast<std::int64_t>(pages) >= next) {
        // A negative page starts before the list and shows nothing.
        const std::int64_t start = requested * static_cast<std::int64_t>(size);
        if (start >= 0) {
            auto position = certificates->begin();
            std::advance(position, static_cast<std::ptrdiff_t>(start));
            for (std::uint64_t shown = 0; shown < size && position != certificates->end(); ++shown, ++position)
                entries.append(buildCertificateEntry(*position, verifier));
        }
        // False on the last page.
        hasNext = static_cast<std::int64_t>(pages) != next;
    }
    response["certificates"] = entries;
    response["control"] = control;
    response["hasNext"] = hasNext;
    return response;
}

Json::Value RequestHandler::buildCertificateEntry(const Certificado& certificate,
                                                  const std::shared_ptr<CertificateVerifier>& verifier) const
{
    // The names, then the ICP-Brasil data, then the verdict: the log shows them in that order.
    const NomeDistinto subject = certificate.obtemSujeito();
    const NomeDistinto issuer = certificate.obtemEmissor();
    const std::unique_ptr<IcpBrasilExtension> icpBrasil = certificate.obtemIcpBrasilExtension();
    // Null unless the extension is the legal-entity kind, in which case cnpj stays empty.
    const auto* legalEntity = dynamic_cast<const IcpBrasilExtensionPessoaJuridicaAbstract*>(icpBrasil.get());
    const VerificationResult verification = verifier->verify(certificate);

    Json::Value entry(Json::objectValue);
    entry["cpf"] = icpBrasil ? icpBrasil->cpf : "";
    entry["cnpj"] = legalEntity != nullptr ? legalEntity->cnpj : "";
    entry["rg"] = icpBrasil ? icpBrasil->rg : "";
    // icpBrasil carries the verifier's trusted verdict, while trusted below carries rootTrusted.
    entry["icpBrasil"] = verification.trusted;
    // Slashes are removed, so "dd/mm/yyyy" becomes "ddmmyyyy".
    entry["birthDate"] = icpBrasil ? Utilities::replaceAll(icpBrasil->dataNascimento, "/", "") : "";
    entry["name"] = subject.obtemNomeComum();
    entry["subject"] = subjectParts(subject);
    entry["email"] = icpBrasil ? icpBrasil->email : "";
    entry["issuer"] = issuer.obtemNomeComum();
    int keyLength = 0;
    try {
        // The size is in bytes, e.g. 256 gives 2048; a failed read leaves 0.
        keyLength = 8 * certificate.obtemChavePublica().obtemTamanho();
    } catch (const std::exception&) {
        // The failed read has logged itself; the certificate stays in the list.
    }
    entry["keyLength"] = keyLength;
    const std::int64_t notBefore = certificate.obtemNotBefore();
    // -1 marks a time that could not be read: the issue date is then empty, while the expiry falls
    // back to the certificate's text form.
    entry["issueDate"] = notBefore == -1 ? "" : formatLocalTime(notBefore, datePattern);
    const std::int64_t notAfter = certificate.obtemNotAfter();
    entry["expirationDate"] =
        notAfter == -1 ? certificate.obtemNotAfterTexto() : formatLocalTime(notAfter, datePattern);
    entry["certificateType"] = certificateTypeToString(certificate.obtemTipoCertificado());
    entry["serialNumber"] = upperHex(certificate.obtemNumeroSerie());
    entry["certificateData"] = Utilities::convertBinaryToString(BASE64, Base::ByteBuffer(certificate.obtemDer()));
    entry["trusted"] = verification.rootTrusted;
    entry["validity"] = verification.validity;
    entry["authorityKeyIdentifier"] = upperHex(certificate.obtemAuthorityKeyIdentifier());
    entry["subjectKeyIdentifier"] = upperHex(certificate.obtemSubjectKeyIdentifier());

    const std::string thumbprint = upperHex(certificate.obtemThumbprint());
    // A token certificate carries its location twice: as the one element of the pkcs11 array and,
    // with the thumbprint as id, as compact JSON in certId; a store certificate's certId is the
    // plain thumbprint.
    if (!certificate.keyId.empty() && !certificate.modulePath.empty()) {
        Json::Value location(Json::objectValue);
        location["keyId"] = certificate.keyId;
        location["modulePath"] = certificate.modulePath;
        entry["pkcs11"].append(location);
        Json::Value tokenId(location);
        tokenId["id"] = thumbprint;
        entry["certId"] = toCompactJson(tokenId);
    } else {
        entry["certId"] = thumbprint;
    }
    return entry;
}

std::string RequestHandler::formatLocalTime(std::int64_t time, const std::string& pattern)
{
    const std::time_t value = static_cast<std::time_t>(time);
    std::tm local{};
    // A time that cannot be converted gives an empty string.
    if (localtime_r(&value, &local) == nullptr) return "";
    std::ostringstream text;
    text << std::put_time(&local, pattern.c_str());
    return text.str();
}

Json::Value RequestHandler::exportCertificate()
{
    // includedChain is passed by reference; the answer reports the value the export leaves in it.
    const Base::ByteBuffer pkcs12 = CertificateManager::exportStoreCertificate(certId, password, includedChain);
    return buildExportResponse(pkcs12, includedChain);
}

Json::Value RequestHandler::buildExportResponse(const Base::ByteBuffer& pkcs12, bool chainIncluded) const
{
    Json::Value response = buildBaseResponse(Custom::brand + "_export_certificate");
    response["exportedData"] = Utilities::convertBinaryToString(outputDataFormat, pkcs12);
    response["includedChain"] = chainIncluded;
    return response;
}

Json::Value RequestHandler::listReaders() { return buildReadersResponse(CertificateManager::listReaders()); }

Json::Value RequestHandler::buildReadersResponse(const std::vector<X509::SmartCardReaderInfo>& readers) const
{
    Json::Value response = buildBaseResponse(Custom::brand + "_list_readers");
    Json::Value list(Json::arrayValue);
    for (const X509::SmartCardReaderInfo& reader : readers) {
        Json::Value element(Json::objectValue);
        element["provider"] = reader.cspName;
        element["name"] = reader.readerName;
        // Slashes in the card name become dashes.
        element["device"] = Utilities::replaceAll(reader.cardName, "/", "-");
        list.append(element);
    }
    response["readers"] = list;
    return response;
}

}  // namespace Qeth::Extension
