#pragma once

#include "base/ByteBuffer.h"
#include "extension/host/RequestTypes.h"
#include "extension/fingerprint/ComplementFingerprintInterface.h"

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Qeth::CertReq {
class CertificationRequest;
}

namespace Qeth::X509 {
struct SmartCardReaderInfo;
}

namespace Qeth::Extension {
class Certificado;
class CertificateVerifier;
}

namespace Qeth::Extension {

// The largest answer a browser accepts from the host: the JSON text of the frame, without its
// 4-byte length.
constexpr std::size_t maxAnswerBytes = 1024 * 1024;

// The state of the one request of a run: reads it, runs its action and builds the answer.
class RequestHandler {
public:
    RequestHandler();
    virtual ~RequestHandler();

    // Framing on the standard streams.
    std::string readMessage(FILE* in);
    void writeResponse(const Json::Value& response, std::ostream& out);
    // The frame of an answer already written as compact JSON text.
    void writeFrame(const std::string& text, std::ostream& out);
    // The JSON text of every answer (and of what is signed): compact, members in order, well-formed
    // UTF-8 (each ill-formed sequence in a string becomes U+FFFD).
    static std::string toCompactJson(const Json::Value& value);
    // The same text with the bytes of its strings as they were (the request as the log shows it).
    static std::string toCompactJsonKeepingBytes(const Json::Value& value);
    static Json::Value parseJson(const std::string& text);

    // The whole handling of one request, answered as the compact JSON text its frame carries; never
    // lets a QethException or std::exception escape. An answer larger than a browser accepts becomes
    // the error that says so. The text is written once: it is what is measured and what is sent.
    std::string answerText(const std::string& request, const std::string& origin);
    // The same answer as a JSON value.
    Json::Value processRequest(const std::string& request, const std::string& origin);
    // Work that waits until the answer has reached the browser: an action registers it, and the
    // entry runs it once the answer's frame is written whole (never when it is not).
    void afterAnswer(std::function<void()> action);
    void answerDelivered();
    // Runs the action named by the request and returns its answer.
    Json::Value processRequest();

    void readRequest(const std::string& request);
    void readCertId(const Json::Value& root);

    HashType strToHashType(std::string text);
    SignatureType strToSignatureType(std::string text);
    InputType strToInputType(std::string text);
    KeyLocation strToKeyLocation(std::string text);
    EncodeFormat strToEncode(std::string text);
    void readInputDataFormat(const Json::Value& root, const std::string& member);
    void readOutputDataFormat(const Json::Value& root, const std::string& member);
    void readImageformat(const Json::Value& root);
    void readComplementName(const Json::Value& root);
    void validateKeyInfoParam(const Json::Value& root);
    void validateKeySpec(const Json::Value& specifier);
    void readKeyInfoReader(const Json::Value& reader);
    std::string keyLocationtoStr(KeyLocation location);
    std::string readerNameForLocation() const;

    bool actionContains(const std::string& name) const;
    Json::Value buildBaseResponse(const std::string& action) const;
    Json::Value buildVersionResponse() const;
    Json::Value buildErrorResponse(const std::exception& error) const;
    // The inventory content of "get_system_info", and a result signed over its content.
    Json::Value buildSystemInfo();
    Json::Value buildSignedResponse(const Json::Value& content);

    // The answers of the certificate actions.
    Json::Value buildCertificateEntry(const Certificado& certificate,
                                      const std::shared_ptr<CertificateVerifier>& verifier) const;
    Json::Value buildExportResponse(const Base::ByteBuffer& pkcs12, bool includedChain) const;
    Json::Value buildReadersResponse(const std::vector<X509::SmartCardReaderInfo>& readers) const;
    // The time in the local calendar, formatted as std::put_time does; "" when it has no local time.
    static std::string formatLocalTime(std::int64_t time, const std::string& pattern);
    // UTF-8 text in Windows-1252 (the system's ANSI code page); none when the text is not UTF-8 or
    // holds a character that the code page lacks.
    static std::optional<std::string> toWindows1252(const std::string& utf8);

    // Readers of each action's own members.
    void validateSign(const Json::Value& root);
    void validadeCertReqGenerate(const Json::Value& root);
    void validateCertRequestImport(const Json::Value& root);
    void validateExportCertificate(const Json::Value& root);
    void validateGetSystemInfo(const Json::Value& root);
    void validateGetFingerprint(const Json::Value& root);
    void validateInstallComplementFingerprint(const Json::Value& root);
    void validateIsFingerOn(const Json::Value& root);
    void validateIsFingerOff(const Json::Value& root);

    // The request fields, in declaration order.
    std::vector<std::string> pkcs11Paths;
    std::string keyId;
    std::string modulePath;
    std::string action;
    HashType hashType = UNSET;
    std::string nonce;
    DataFormat inputDataFormat = HEXADECIMAL;
    DataFormat outputDataFormat = HEXADECIMAL;
    KeyLocation keyLocation = DEFAULT;
    EncodeFormat encode = PEM;
    ImageFormat imageFormat = WSQ;
    InputType inputType = RAW;
    std::vector<SignatureItem> signatureItems;
    std::string certId;
    Base::ByteBuffer certificate;
    std::list<Base::ByteBuffer> chain;
    std::string keyInfoId;
    KeySpecifier keySpec = EXCHANGE;
    std::string readerName;
    std::string provider;
    std::string device;
    std::string password;
    bool includedChain = true;
    std::shared_ptr<CertReq::CertificationRequest> certificationRequest;
    SignatureType signatureType = SignatureTypes::SHA256;
    int tabid = 0;
    int keyLength = 0;
    int keyFlags = 0;
    std::string complementName;
    std::string complementBaseUrl;
    std::vector<ComplementInfo> complements;
    float wsqBitrate = 2.25f;
    int captureTimeout = 6;
    int fingerOnTimeout = 0;
    int fingerOffTimeout = 0;
    std::vector<SystemInfoQuery> systemInfoQueries;
    int page = 0;
    int pageSize = 0;

    // The actions' work, in the subsystems' modules (see HostModules.h).
    Json::Value signWithRequestedKey();
    Json::Value listCertificates();
    Json::Value certReqGenerate();
    Json::Value certReqImport();
    Json::Value exportCertificate();
    Json::Value getSystemInfo();
    Json::Value listReaders();
    // The fingerprint actions and their answers.
    Json::Value getFingerprintAction();
    Json::Value listInstalledComplements();
    Json::Value buildInstallResponse(const std::vector<ComplementInfo>& failed);
    Json::Value listSupportedComplements();
    Json::Value isFingerOnAction();
    Json::Value isFingerOffAction();
    Json::Value buildFingerprintContent(const FingerprintCapture& capture) const;
    static Json::Value buildComplementEntry(const ComplementInfo& complement);

private:
    Json::Value sign();
    // The error answer of a failed request, logged with the request (its passwords masked), the
    // exception and the answer; an answer too large for a browser becomes the error that says so.
    std::string answerFailure(const std::string& request, const std::exception& error, int line);
    std::vector<std::function<void()>> answerActions;
};

}  // namespace Qeth::Extension
