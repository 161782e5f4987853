// The certificate module's entry: the certificate library, the managers and their actions.
#include "extension/host/HostModules.h"

#include "certreq/CertificationRequest.h"
#include "extension/certificate/Certificado.h"
#include "extension/host/RequestHandler.h"
#include "extension/Utilities.h"
#include "x509/UtilConversor.h"

namespace Qeth::Extension {

namespace {

// Each action forwards to the RequestHandler method of the same purpose; the decoding helpers
// serve the handler.
class Certificates final : public CertificateModule {
public:
    // BASE64 text is accepted with or without a certificate header; every other format is read as
    // hexadecimal.
    Base::ByteBuffer decodeSignValue(DataFormat format, const std::string& text) const override
    {
        const Base::ByteBuffer bytes(text);
        return format == BASE64 ? X509::UtilConversor::base64WithOrWithoutX509CertificateHeaderToBinary(bytes)
                                : X509::UtilConversor::hexToBinary(bytes);
    }
    Base::ByteBuffer decode(DataFormat format, const std::string& text) const override
    {
        return Utilities::convertStringToBinary(format, text);
    }
    // Keeps only the CA members of the PKCS#7, in its order, as DER.
    std::list<Base::ByteBuffer> authoritiesOfPkcs7(const Base::ByteBuffer& pkcs7) const override
    {
        std::list<Base::ByteBuffer> authorities;
        for (const Certificado& member : readPkcs7Certificates(pkcs7))
            if (member.isCA()) authorities.emplace_back(member.obtemDer());
        return authorities;
    }
    std::shared_ptr<CertReq::CertificationRequest> newCertificationRequest() const override
    {
        return std::make_shared<CertReq::CertificationRequest>();
    }

    Json::Value sign(RequestHandler& request) const override { return request.signWithRequestedKey(); }
    Json::Value listCertificates(RequestHandler& request) const override { return request.listCertificates(); }
    Json::Value certReqGenerate(RequestHandler& request) const override { return request.certReqGenerate(); }
    Json::Value certReqImport(RequestHandler& request) const override { return request.certReqImport(); }
    Json::Value exportCertificate(RequestHandler& request) const override { return request.exportCertificate(); }
    Json::Value listReaders(RequestHandler& request) const override { return request.listReaders(); }
};

}  // namespace

}  // namespace Qeth::Extension

// OpenSSL is initialised on every call; the module is built on the first call and every caller
// receives the same object.
const Qeth::Extension::CertificateModule* qeth_certificate_module()
{
    Qeth::Extension::initialiseOpenSsl();
    static const Qeth::Extension::Certificates module;
    return &module;
}
