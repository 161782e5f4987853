// The answers of the fingerprint actions: capture, finger detection and the complements.
#include "extension/host/RequestHandler.h"

#include "extension/Complements.h"
#include "extension/Utilities.h"
#include "extension/fingerprint/FingerprintManager.h"
#include "x509/FileTime.h"

namespace Qeth::Extension {

// Only this action passes the capture time-out and WSQ bitrate; a BMP image format also asks the
// driver for the BMP conversion.
Json::Value RequestHandler::getFingerprintAction()
{
    FingerprintOptions options;
    options.captureTimeout = captureTimeout;
    options.wsqBitrate = wsqBitrate;
    options.fingerOnTimeout = fingerOnTimeout;
    options.fingerOffTimeout = fingerOffTimeout;
    const FingerprintCapture capture = FingerprintManager::getFingerprint(complementName, options, imageFormat == BMP);
    // The content is signed as a whole, so everything built by buildFingerprintContent is covered.
    Json::Value response = buildSignedResponse(buildFingerprintContent(capture));
    // Beside "content", so outside what the signature covers.
    if (capture.fingerOff) response["isFingerOff"] = *capture.fingerOff;
    return response;
}

Json::Value RequestHandler::buildFingerprintContent(const FingerprintCapture& capture) const
{
    Json::Value content(Json::objectValue);
    // The time of building the answer, in UTC, not the time of the capture.
    content["date"] = X509::FileTime().toString(X509::ISO8601_UTC);
    content["score"] = capture.score;
    content["scanner"] = capture.scanner;
    // The nonce appears only when the request sent one.
    if (!nonce.empty()) content["nonce"] = nonce;
    content["fingerprint"]["format"] = "WSQ";
    // The WSQ bytes are turned into text in the request's output data format, and the BMP below in
    // the same way.
    content["fingerprint"]["data"] = Utilities::convertBinaryToString(outputDataFormat, capture.wsqImage);
    if (imageFormat == BMP) {
        content["image"]["format"] = "BMP";
        content["image"]["data"] = Utilities::convertBinaryToString(outputDataFormat, capture.bmpImage);
    }
    return content;
}

// Shared by the installed list and the install failures; error appears only on failed installs,
// and an empty serial is left out.
Json::Value RequestHandler::buildComplementEntry(const ComplementInfo& complement)
{
    Json::Value entry(Json::objectValue);
    entry["complementName"] = complement.complementName;
    entry["reader"] = complement.alias;
    entry["scanner"] = complement.scanner;
    entry["connected"] = complement.connected;
    if (!complement.serialNumber.empty()) entry["serialNumber"] = complement.serialNumber;
    if (complement.error) {
        entry["error"]["key"] = complement.error->getKey();
        entry["error"]["description"] = complement.error->getDescription();
    }
    return entry;
}

// Each call lists anew, so each driver is asked for its scanner, connection and serial every time.
Json::Value RequestHandler::listInstalledComplements()
{
    Json::Value response = buildBaseResponse("");
    response["complements"] = Json::Value(Json::arrayValue);
    for (const ComplementInfo& complement : FingerprintManager::listComplements())
        response["complements"].append(buildComplementEntry(complement));
    return response;
}

// The complements that load after the downloads, followed by one entry per failure, which carries
// its error and no scanner.
Json::Value RequestHandler::buildInstallResponse(const std::vector<ComplementInfo>& failed)
{
    Json::Value response = listInstalledComplements();
    for (const ComplementInfo& complement : failed) response["complements"].append(buildComplementEntry(complement));
    return response;
}

// A fixed list that loads no driver; its entries use the key "alias" where installed entries use
// "reader".
Json::Value RequestHandler::listSupportedComplements()
{
    Json::Value response = buildBaseResponse("");
    response["complements"] = Json::Value(Json::arrayValue);
    for (const Complements::Complement* complement :
         {&Complements::SUPREMA_BIOMINI, &Complements::FUTRONIC_FS88H, &Complements::HAMSTER_DX}) {
        Json::Value entry(Json::objectValue);
        entry["complementName"] = complement->name;
        entry["alias"] = complement->alias;
        response["complements"].append(entry);
    }
    return response;
}

// Only the finger-on time-out is set; the other options keep their defaults.
Json::Value RequestHandler::isFingerOnAction()
{
    FingerprintOptions options;
    options.fingerOnTimeout = fingerOnTimeout;
    const FingerStatus status = FingerprintManager::isFingerOn(complementName, options);
    Json::Value response = buildBaseResponse("");
    response["isFingerOn"] = status.value;
    response["scanner"] = status.scanner;
    return response;
}

// The scanner name is read after the poll, from the same driver that answered it.
Json::Value RequestHandler::isFingerOffAction()
{
    FingerprintOptions options;
    options.fingerOffTimeout = fingerOffTimeout;
    const FingerStatus status = FingerprintManager::isFingerOff(complementName, options);
    Json::Value response = buildBaseResponse("");
    response["isFingerOff"] = status.value;
    response["scanner"] = status.scanner;
    return response;
}

}  // namespace Qeth::Extension
