/*
 * Reads one request framed by a four-byte little-endian length, turns its JSON into the handler's
 * fields according to the action, hands the handler to the certificate, inventory or fingerprint
 * module, and returns the answer as compact, well-formed UTF-8 JSON. answerText drives the path:
 * readRequest parses and validates, processRequest() dispatches, and any exception becomes an
 * error answer through answerFailure and buildErrorResponse. The fields that readRequest fills are
 * the shared state the modules read through `*this`, so readRequest must run before
 * processRequest(). Actions registered with afterAnswer run only when the caller reports delivery
 * through answerDelivered, and an error answer discards them.
 */
#include "extension/host/RequestHandler.h"

#include "certreq/CertificationRequest.h"
#include "extension/host/BuildSettings.h"
#include "extension/Complements.h"
#include "extension/host/ExtensionException.h"
#include "extension/host/HostModules.h"
#include "extension/host/Logger.h"
#include "extension/host/SecretMask.h"
#include "extension/fingerprint/FingerprintManager.h"
#include "platform/Platform.h"
#include "platform/kernel32/WinBase.h"
#include "platform/kernel32/WideText.h"
#include "platform/kernel32/Windows.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace Qeth::Extension {

namespace {
const std::string kProcessRequest = "Qeth::Extension::RequestHandler::processRequest";

// Only the bytes 'A' to 'Z' change, so UTF-8 sequences pass through untouched and a value such as
// "SHA256" matches "sha256".
std::string toLowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Only null counts as absent: an empty string or an empty array is present.
bool present(const Json::Value& value) { return !value.isNull(); }

// A data-format member: absent or "" is hexadecimal; the raise names the reading function.
DataFormat readDataFormat(const Json::Value& root, const std::string& member, const std::string& function, int line)
{
    // A missing member gives hexadecimal. The text is compared without regard to case, so "Base64"
    // gives BASE64 and "hex" raises with the lower-cased text as its detail.
    if (!present(root[member])) return HEXADECIMAL;
    const std::string text = toLowerAscii(root[member].asString());
    if (text == "hexadecimal" || text.empty()) return HEXADECIMAL;
    if (text == "base64") return BASE64;
    raise(Errors::UNKNOWN_DATA_FORMAT, text, function, line);
}

// Reads exactly `count` bytes; false when the input ends first.
bool readExactly(FILE* in, char* out, std::size_t count)
{
    // fread returns fewer bytes than asked both at end of input and on a read error, and either
    // makes this false.
    return std::fread(out, 1, count, in) == count;
}
}  // namespace

// Both standard streams are put into binary mode so that no byte of a frame, such as 0x0A in the
// length, is translated as a line end.
RequestHandler::RequestHandler()
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

RequestHandler::~RequestHandler() = default;

// ---------------------------------------------------------------------------------------------
// Framing

std::string RequestHandler::readMessage(FILE* in)
{
    // The four bytes are the body's length with the lowest byte first: 0x10 0x00 0x00 0x00
    // announces 16 bytes.
    unsigned char prefix[4];
    if (!readExactly(in, reinterpret_cast<char*>(prefix), sizeof prefix))
        throw std::runtime_error("truncated frame: the input ended inside the length");
    const std::uint32_t length = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                                 static_cast<std::uint32_t>(prefix[2]) << 16 |
                                 static_cast<std::uint32_t>(prefix[3]) << 24;
    // The body grows as it arrives, so a large announced length costs nothing on a short input.
    constexpr std::size_t step = 64 * 1024;
    std::string message;
    // The body is read in steps of at most 64 KiB. An announced 150000 bytes is read as 65536,
    // 65536 and 18928, and the memory grows only as fast as the input actually arrives.
    while (message.size() < length) {
        const std::size_t chunk = std::min<std::size_t>(step, length - message.size());
        const std::size_t start = message.size();
        message.resize(start + chunk);
        if (!readExactly(in, message.data() + start, chunk))
            throw std::runtime_error("truncated frame: the input ended inside the body");
    }
    // A length of zero skips the loop and returns an empty body, which parseJson then refuses.
    return message;
}

void RequestHandler::writeResponse(const Json::Value& response, std::ostream& out)
{
    // The JSON is made well-formed UTF-8 before it is framed, so that the length written matches
    // the bytes sent.
    writeFrame(toCompactJson(response), out);
}

void RequestHandler::writeFrame(const std::string& text, std::ostream& out)
{
    // The length uses the same little-endian order as readMessage: a 300-byte text gets the prefix
    // 0x2C 0x01 0x00 0x00.
    const auto length = static_cast<std::uint32_t>(text.size());
    for (int k = 0; k < 4; ++k) out << static_cast<char>((length >> (8 * k)) & 0xFF);
    out << text;
}

std::string RequestHandler::toCompactJson(const Json::Value& value)
{
    // The writer copies the bytes of strings as they are, and a request's text may hold bytes that
    // are not UTF-8 or an escaped lone surrogate ("\udc00", which the reader stores as its three
    // bytes): every answer is made well-formed UTF-8 here, each ill-formed sequence becoming U+FFFD.
    // Outside strings the text is ASCII, so no JSON syntax is touched.
    return Platform::wellFormedUtf8(toCompactJsonKeepingBytes(value));
}

std::string RequestHandler::toCompactJsonKeepingBytes(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, value);
    // Control characters are escaped as \uXXXX with upper-case digits; the writer uses lower case.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\\') continue;
        if (text[i + 1] == 'u')
            for (std::size_t k = i + 2; k < i + 6 && k < text.size(); ++k)
                if (text[k] >= 'a' && text[k] <= 'f') text[k] = static_cast<char>(text[k] - 'a' + 'A');
        ++i;  // skip the escaped character: an escaped backslash never starts an escape
    }
    return text;
}

Json::Value RequestHandler::parseJson(const std::string& text)
{
    Json::Value root;
    std::string errors;
    // Any parse failure becomes JSON_INVALID, with the reader's error text as its detail.
    if (!readRequestJson(text, root, errors))
        raise(Errors::JSON_INVALID, errors, "Qeth::Extension::RequestHandler::parseJson", 1411);
    return root;
}

// ---------------------------------------------------------------------------------------------
// Reading the request

void RequestHandler::readRequest(const std::string& request)
{
    // The JSON is parsed once here and the fields are filled from it. The tests below go by
    // substring, so their order decides which validation runs for an action that holds more than
    // one name.
    const Json::Value root = parseJson(request);
    action = root["action"].asString();
    // pkcs11Paths is appended to and not cleared, so the handler is meant to read a single
    // request.
    tabid = root["tabid"].asInt();
    if (present(root["pkcs11Paths"])) {
        const Json::Value& paths = root["pkcs11Paths"];
        for (Json::ArrayIndex i = 0; i < paths.size(); ++i) pkcs11Paths.push_back(paths[i].asString());
    }
    // certId is read for every action, before any validation that depends on it, such as
    // validateSign's need for keyInfo.
    readCertId(root);

    if (actionContains("sign")) {
        validateSign(root);
    } else if (actionContains("list_certificates")) {
        const Json::Value& control = root["control"];
        // When "control" is present without "size", the page size becomes 200. Without "control"
        // at all, pageSize and page keep the values they already had.
        if (present(control)) {
            pageSize = present(control["size"]) ? control["size"].asInt() : 200;
            if (present(control["page"])) page = control["page"].asInt();
        }
    } else if (actionContains("cert_req_generate")) {
        validadeCertReqGenerate(root);
    } else if (actionContains("cert_req_import")) {
        validateCertRequestImport(root);
    } else if (actionContains("export_certificate")) {
        validateExportCertificate(root);
    } else if (actionContains("get_system_info")) {
        validateGetSystemInfo(root);
    } else if (actionContains("get_finger_print")) {
        validateGetFingerprint(root);
    } else if (actionContains("install_complement_fingerprint")) {
        validateInstallComplementFingerprint(root);
    } else if (actionContains("is_finger_on")) {
        validateIsFingerOn(root);
    } else if (actionContains("is_finger_off")) {
        // Actions such as is_installed_test, list_readers and the fingerprint list actions need no
        // fields beyond action and tabid, so no branch reads anything for them.
        validateIsFingerOff(root);
    }
}

void RequestHandler::readCertId(const Json::Value& root)
{
    const Json::Value& value = root["certId"];
    // A certId that is missing or an empty string leaves certId, keyId and modulePath as they are.
    if (!present(value) || (value.isString() && value.asString().empty())) return;
    const std::string text = value.asString();
    // Text without '{' is used as the identifier itself. Text with '{' is treated as a JSON token,
    // from which the certificate id, the key id and the module path are taken.
    if (text.find('{') == std::string::npos) {
        certId = text;
        return;
    }
    // A token that does not parse raises JSON_INVALID. Members missing from it give empty strings.
    const Json::Value token = parseJson(text);
    certId = token["id"].asString();
    keyId = token["keyId"].asString();
    modulePath = token["modulePath"].asString();
}

HashType RequestHandler::strToHashType(std::string text)
{
    // The match ignores case but nothing else: "SHA256" is accepted, while "sha-256" raises
    // UNKNOWN_ALGORITMO_HASH with "sha-256" as its detail.
    text = toLowerAscii(text);
    if (text == "sha256") return SHA256;
    if (text == "sha512") return SHA512;
    if (text == "sha1") return SHA1;
    if (text == "md5") return MD5;
    raise(Errors::UNKNOWN_ALGORITMO_HASH, text, "Qeth::Extension::RequestHandler::strToHashType", 1379);
}

SignatureType RequestHandler::strToSignatureType(std::string text)
{
    // Unlike strToHashType, "md5" is not accepted here.
    text = toLowerAscii(text);
    if (text == "sha1") return SignatureTypes::SHA1;
    if (text == "sha256") return SignatureTypes::SHA256;
    if (text == "sha512") return SignatureTypes::SHA512;
    raise(Errors::UNKNOWN_ALGORITMO_HASH, text, "Qeth::Extension::RequestHandler::strToSignatureType", 1393);
}

InputType RequestHandler::strToInputType(std::string text)
{
    text = toLowerAscii(text);
    if (text == "hash") return HASH;
    if (text == "raw") return RAW;
    raise(Errors::REQUEST_JSON_UNKNOWN_INPUTTYPE, text, "Qeth::Extension::RequestHandler::strToInputType", 286);
}

KeyLocation RequestHandler::strToKeyLocation(std::string text)
{
    text = toLowerAscii(text);
    if (text == "token") return TOKEN;
    if (text == "default") return DEFAULT;
    raise(Errors::REQUEST_JSON_INVALID_LOCATION, text, "Qeth::Extension::RequestHandler::strToKeyLocation", 1285);
}

EncodeFormat RequestHandler::strToEncode(std::string text)
{
    text = toLowerAscii(text);
    if (text == "pem") return PEM;
    if (text == "der") return DER;
    raise(Errors::REQUEST_JSON_INVALID_ENCODE, text, "Qeth::Extension::RequestHandler::strToEncode", 1306);
}

void RequestHandler::readInputDataFormat(const Json::Value& root, const std::string& member)
{
    inputDataFormat = readDataFormat(root, member, "Qeth::Extension::RequestHandler::readInputDataFormat", 1340);
}

void RequestHandler::readOutputDataFormat(const Json::Value& root, const std::string& member)
{
    outputDataFormat = readDataFormat(root, member, "Qeth::Extension::RequestHandler::readOutputDataFormat", 1323);
}

void RequestHandler::readImageformat(const Json::Value& root)
{
    if (!present(root["imageFormat"])) return;
    const std::string text = toLowerAscii(root["imageFormat"].asString());
    if (text == "bmp") imageFormat = BMP;
    else if (text == "wsq") imageFormat = WSQ;
    else raise(Errors::UNKNOWN_DATA_FORMAT, text, "Qeth::Extension::RequestHandler::readImageformat", 1364);
}

void RequestHandler::readComplementName(const Json::Value& root)
{
    complementName = present(root["complementName"]) ? toLowerAscii(root["complementName"].asString()) : "";
}

void RequestHandler::validateKeyInfoParam(const Json::Value& root)
{
    const Json::Value& keyInfo = root["keyInfo"];
    if (!present(keyInfo) || !present(keyInfo["id"]))
        raise(Errors::REQUEST_JSON_PARAMETERS_INCOMPLETE, "", "Qeth::Extension::RequestHandler::validateKeyInfoParam",
              167);
    keyInfoId = keyInfo["id"].asString();
    const Json::Value& location = keyInfo["location"];
    // A "location" that is missing or "" gives DEFAULT. Any other text must be "token" or
    // "default" in any case, or the request is refused.
    keyLocation = present(location) && !location.asString().empty() ? strToKeyLocation(location.asString()) : DEFAULT;
    // The specifier is read before the reader. The reader is read after keyLocation is set,
    // because readKeyInfoReader decides what it requires from keyLocation.
    validateKeySpec(keyInfo["specifier"]);
    readKeyInfoReader(keyInfo["reader"]);
}

void RequestHandler::validateKeySpec(const Json::Value& specifier)
{
    const std::string function = "Qeth::Extension::RequestHandler::validateKeySpec";
    if (!present(specifier)) {
        keySpec = EXCHANGE;
        return;
    }
    // A specifier given as a number or an object is refused before its text is looked at.
    if (!specifier.isString()) raise(Errors::REQUEST_JSON_INVALID_SPECIFIER, "", function, 317);
    const std::string text = toLowerAscii(specifier.asString());
    if (text == "exchange") keySpec = EXCHANGE;
    else if (text == "signature") keySpec = SIGNATURE;
    else raise(Errors::REQUEST_JSON_INVALID_SPECIFIER, "", function, 314);
}

void RequestHandler::readKeyInfoReader(const Json::Value& reader)
{
    const std::string function = "Qeth::Extension::RequestHandler::readKeyInfoReader";
    // Only a TOKEN location needs a reader, and it must have "name" and "provider". A missing
    // "device" gives an empty string.
    switch (keyLocation) {
    case DEFAULT:
        return;
    case TOKEN:
        if (reader.empty()) raise(Errors::REQUEST_JSON_READER_INCOMPLETE, "", function, 144);
        if (reader["name"].empty()) raise(Errors::REQUEST_JSON_READER_INCOMPLETE, "", function, 146);
        if (reader["provider"].empty()) raise(Errors::REQUEST_JSON_READER_INCOMPLETE, "", function, 149);
        provider = reader["provider"].asString();
        readerName = reader["name"].asString();
        device = reader["device"].asString();
        return;
    }
    // Reached only by a keyLocation outside the two enumerators.
    raise(Errors::REQUEST_JSON_INVALID_LOCATION, "", function, 159);
}

std::string RequestHandler::keyLocationtoStr(KeyLocation location)
{
    switch (location) {
    case DEFAULT: return "DEFAULT";
    case TOKEN: return "TOKEN";
    }
    raise(Errors::EXTENSION_NOT_IMPLEMENTED, std::to_string(static_cast<int>(location)),
          "Qeth::Extension::RequestHandler::keyLocationtoStr", 1295);
}

// The reader name that validateKeyInfoParam or validadeCertReqGenerate kept is reported only for a
// non-default location, so a reader given with DEFAULT is never passed on.
std::string RequestHandler::readerNameForLocation() const { return keyLocation != DEFAULT ? readerName : ""; }

// The action is kept to run later. Nothing runs until answerDelivered is called.
void RequestHandler::afterAnswer(std::function<void()> action) { answerActions.push_back(std::move(action)); }

void RequestHandler::answerDelivered()
{
    // Each action runs once, in the order it was registered. The clear makes a second call do
    // nothing.
    for (const auto& action : answerActions) action();
    answerActions.clear();
}

// ---------------------------------------------------------------------------------------------
// Dispatch and answers

namespace {
// The answer a browser would refuse, given its size: "extension.not_expected" saying how to ask for
// less. Raised, so that it is logged like every other error.
[[noreturn]] void raiseAnswerTooLarge(std::size_t size)
{
    raise(Errors::EXTENSION_NOT_EXPECTED,
          "the answer has " + std::to_string(size) + " bytes, more than the " + std::to_string(maxAnswerBytes) +
              " bytes a browser accepts from the host: ask for less in one request (fewer hashes per sign, "
              "list_certificates in pages with \"control\")",
          kProcessRequest, __LINE__);
}
}  // namespace

Json::Value RequestHandler::processRequest(const std::string& request, const std::string& origin)
{
    // The answer is built as text first, so this form returns exactly what would be framed, cut to
    // size limits and replaced by an error answer in the same way.
    return parseJson(answerText(request, origin));
}

std::string RequestHandler::answerText(const std::string& request, const std::string& origin)
{
    Logger::log(kProcessRequest + ":940", "Request from " + origin, 6);
    try {
        // readRequest fills the fields, then the dispatch builds the answer. Neither step writes
        // to standard output: the text is only returned.
        readRequest(request);
        std::string text = toCompactJson(processRequest());
        // The size is checked after the conversion to well-formed UTF-8, because that is the text
        // that is framed.
        if (text.size() > maxAnswerBytes) raiseAnswerTooLarge(text.size());
        return text;
    } catch (const Base::QethException& error) {
        return answerFailure(request, error, 946);
    } catch (const std::exception& error) {
        return answerFailure(request, error, 952);
    }
}

std::string RequestHandler::answerFailure(const std::string& request, const std::exception& error, int line)
{
    // An error answer delivers nothing that the actions kept for a successful answer confirm.
    answerActions.clear();
    // The request is logged with its secrets masked, and it is logged only when the answer fails.
    Logger::log(kProcessRequest + ":" + std::to_string(line), "REQUEST: " + maskSecrets(request), 3);
    Logger::log(kProcessRequest + ":" + std::to_string(line + 1), std::string("Exception: ") + error.what(), 3);
    std::string text = toCompactJson(buildErrorResponse(error));
    // An error answer can carry request text (an unknown value in "extraInfo"): it too must fit.
    if (text.size() > maxAnswerBytes) {
        try {
            raiseAnswerTooLarge(text.size());
        } catch (const ExtensionException& tooLarge) {
            text = toCompactJson(buildErrorResponse(tooLarge));
        }
    }
    Logger::log(kProcessRequest + ":" + std::to_string(line + 3), "RESPONSE: " + text, 3);
    return text;
}

Json::Value RequestHandler::processRequest()
{
    Logger::log(kProcessRequest + ":961", "Action = " + action, 6);
    // The names are tested in this order, by substring, and the first match wins. An empty or
    // unmatched action ends in UNKNOWN_ACTION.
    if (actionContains("sign")) return sign();
    if (actionContains("list_certificates")) return certificateModule().listCertificates(*this);
    if (actionContains("is_installed_test")) return buildVersionResponse();
    if (actionContains("cert_req_generate")) return certificateModule().certReqGenerate(*this);
    if (actionContains("cert_req_import")) return certificateModule().certReqImport(*this);
    if (actionContains("export_certificate")) return certificateModule().exportCertificate(*this);
    if (actionContains("get_system_info")) return inventoryModule().getSystemInfo(*this);
    if (actionContains("list_readers")) return certificateModule().listReaders(*this);
    if (actionContains("get_finger_print")) return fingerprintModule().getFingerprint(*this);
    if (actionContains("get_fingerprint_installed_list")) return fingerprintModule().listInstalledComplements(*this);
    if (actionContains("install_complement_fingerprint")) return fingerprintModule().installComplements(*this);
    if (actionContains("get_complement_fingerprint_supportedlist"))
        return fingerprintModule().listSupportedComplements(*this);
    if (actionContains("is_finger_on")) return fingerprintModule().isFingerOn(*this);
    if (actionContains("is_finger_off")) return fingerprintModule().isFingerOff(*this);
    raise(Errors::UNKNOWN_ACTION, "", kProcessRequest, 996);
}

bool RequestHandler::actionContains(const std::string& name) const { return action.find(name) != std::string::npos; }

Json::Value RequestHandler::buildBaseResponse(const std::string& responseAction) const
{
    Json::Value response(Json::objectValue);
    // An empty responseAction echoes the action of the request.
    response["action"] = responseAction.empty() ? action : responseAction;
    response["tabid"] = tabid;
    return response;
}

Json::Value RequestHandler::buildVersionResponse() const
{
    Json::Value response = buildBaseResponse("");
    response["version"] = Custom::version;
    response["os"] = Platform::operatingSystemName();
    return response;
}

Json::Value RequestHandler::buildErrorResponse(const std::exception& error) const
{
    Json::Value response = buildVersionResponse();
    // An error answer carries the version and the operating system, and its action is the brand
    // followed by "_error".
    response["action"] = Custom::brand + "_error";
    const auto* qeth = dynamic_cast<const Base::QethException*>(&error);
    // An exception that is not the program's own reports its what() text, with the key
    // "std::exception" and the code "0".
    if (qeth == nullptr) {
        response["description"] = error.what();
        response["key"] = "std::exception";
        response["code"] = "0";
        return response;
    }
    response["description"] = qeth->getDescription();
    response["key"] = qeth->getKey();
    response["code"] = std::to_string(qeth->getCode());
    Json::Value where(Json::objectValue);
    where["file"] = qeth->getWhere().getFile();
    where["function"] = qeth->getWhere().getFunction();
    where["line"] = qeth->getWhere().getLine();
    // A call stack and extra information are added only for the host's own exception type, and
    // only when they are not empty.
    if (const auto* host = dynamic_cast<const ExtensionException*>(&error)) {
        if (!host->getCallStack().empty()) {
            Json::Value stack(Json::arrayValue);
            for (const std::string& line : host->getCallStack()) stack.append(line);
            where["callStack"] = stack;
        }
        if (!host->getExtraInfo().empty()) response["extraInfo"] = host->getExtraInfo();
    }
    response["where"] = where;
    return response;
}

// ---------------------------------------------------------------------------------------------
// Certificate list, sign, export and readers

namespace {
// The member names of the two dialects of a sign request.
struct SignDialect {
    // Each field is the member name for the same role in one dialect, so that validateSign can
    // read either dialect with the same code.
    const char* list;
    const char* values;
    const char* digest;
    const char* inputFormat;
    const char* outputFormat;
};
constexpr SignDialect englishSign{"data", "values", "hashAlgorithm", "inputDataFormat", "outputDataFormat"};
constexpr SignDialect portugueseSign{"assinaturas", "hashes", "algoritmoHash", "formatoDadosEntrada",
                                     "formatoDadosSaida"};
}  // namespace

void RequestHandler::validateSign(const Json::Value& root)
{
    const std::string function = "Qeth::Extension::RequestHandler::validateSign";
    if (present(root["name"])) static_cast<void>(root["name"].asString());
    const SignDialect* dialect = nullptr;
    // When both lists are present, the Portuguese one is used.
    if (present(root[portugueseSign.list])) dialect = &portugueseSign;
    else if (present(root[englishSign.list])) dialect = &englishSign;
    else raise(Errors::SIGN_INVALID_DATA_LIST, "", function, 194);

    // A top-level digest becomes the default for every element; an element's own digest overrides
    // it.
    if (present(root[dialect->digest])) hashType = strToHashType(root[dialect->digest].asString());
    if (present(root["nonce"])) nonce = root["nonce"].asString();
    if (present(root["inputType"])) inputType = strToInputType(root["inputType"].asString());
    // The input format is read before the loop because it decides how every value in the list is
    // decoded.
    readInputDataFormat(root, dialect->inputFormat);
    readOutputDataFormat(root, dialect->outputFormat);

    const Json::Value& list = root[dialect->list];
    // An empty list, or a list member that is not an array, is refused.
    if (list.size() == 0) raise(Errors::SIGN_INVALID_DATA_LIST, "", function, 222);
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& element = list[i];
        SignatureItem item;
        if (present(element["nonce"])) item.nonce = element["nonce"].asString();
        const Json::Value& values = element[dialect->values];
        if (!present(values) || values.size() < 1) raise(Errors::SIGN_INVALID_DATA_LIST, "", function, 233);
        item.hashType = present(element[dialect->digest]) ? strToHashType(element[dialect->digest].asString())
                                                           : hashType;
        // An element fails when neither it nor the request named a digest and hashType is still
        // UNSET.
        if (item.hashType == UNSET) raise(Errors::UNKNOWN_ALGORITMO_HASH, "", function, 243);
        for (Json::ArrayIndex k = 0; k < values.size(); ++k)
            item.inputs.push_back(certificateModule().decodeSignValue(inputDataFormat, values[k].asString()));
        signatureItems.push_back(std::move(item));
    }
    // keyInfo is required only when no certId was given.
    if (certId.empty()) validateKeyInfoParam(root);
}

void RequestHandler::validateExportCertificate(const Json::Value& root)
{
    const std::string function = "Qeth::Extension::RequestHandler::validateExportCertificate";
    readOutputDataFormat(root, "outputDataFormat");
    if (!present(root["password"])) raise(Errors::REQUEST_JSON_PARAMETERS_INCOMPLETE, "", function, 426);
    if (!present(root["certId"])) raise(Errors::REQUEST_JSON_PARAMETERS_INCOMPLETE, "", function, 428);
    // The password must be present but may be empty. An empty password converts to an empty
    // string.
    const std::string text = root["password"].asString();
    // A PKCS#12 would be protected with the text before the first NUL character only, not with
    // the password given: such a password is refused.
    if (text.find('\0') != std::string::npos)
        raise(Errors::REQUEST_JSON_PARAMETERS_INCOMPLETE, "the password holds a NUL character", function, __LINE__);
    // The export keeps the password in Windows-1252: a character the code page lacks would become
    // "?", and the file would open with a password the user never chose.
    std::optional<std::string> converted = toWindows1252(text);
    if (!converted)
        raise(Errors::REQUEST_JSON_PARAMETERS_INCOMPLETE,
              "the password holds characters the file format cannot keep (only those of Windows-1252)",
              function, __LINE__);
    password = std::move(*converted);
}

std::optional<std::string> RequestHandler::toWindows1252(const std::string& utf8)
{
    // Returns at once, because the conversion functions fail on a zero length.
    if (utf8.empty()) return std::string();
    // The Windows conversion functions take int lengths, so a longer text cannot be passed and
    // gives nullopt.
    if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    const int length = static_cast<int>(utf8.size());
    // The first call only measures. MB_ERR_INVALID_CHARS makes ill-formed UTF-8 fail instead of
    // being replaced.
    const int wideLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (wideLength <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(), wideLength) != wideLength)
        return std::nullopt;
    BOOL usedDefault = FALSE;
    // usedDefault is set when any character has no form in the code page. Such a text gives
    // nullopt instead of a password with substituted characters.
    const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), wideLength, nullptr, 0, nullptr, &usedDefault);
    if (size <= 0 || usedDefault) return std::nullopt;
    std::string converted(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, wide.data(), wideLength, converted.data(), size, nullptr, &usedDefault) != size ||
        usedDefault)
        return std::nullopt;
    return converted;
}

Json::Value RequestHandler::sign()
{
    // At least one of modulePath, certId or keyInfoId must identify the key. Which one is used is
    // left to the certificate module.
    if (modulePath.empty() && certId.empty() && keyInfoId.empty())
        raise(Errors::EXTENSION_NOT_EXPECTED, "", "Qeth::Extension::RequestHandler::sign", 610);
    return certificateModule().sign(*this);
}

// ---------------------------------------------------------------------------------------------
// Certificate requests and import

void RequestHandler::validadeCertReqGenerate(const Json::Value& root)
{
    const std::string function = "Qeth::Extension::RequestHandler::validadeCertReqGenerate";
    const Json::Value& key = root["key"];
    // Without "key", nothing else of the request is read.
    if (!present(key)) raise(Errors::REQUEST_JSON_PARAMETERS_INCOMPLETE, "", function, 324);
    key["type"].asString();
    keyLength = key["length"].asInt();
    // Unlike "keyInfo", a "location" of "" is given, and so parsed.
    keyLocation = key["location"].empty() ? DEFAULT : strToKeyLocation(key["location"].asString());
    readKeyInfoReader(key["reader"]);
    // The flags are bits: exportable sets 2 and userProtected sets 1, so both give 3. A false or
    // missing value leaves its bit as it was.
    if (present(key["exportable"]) && key["exportable"].asBool()) keyFlags |= 2;
    if (present(key["userProtected"]) && key["userProtected"].asBool()) keyFlags |= 1;
    validateKeySpec(key["specifier"]);

    if (!present(root["hashAlgorithm"])) raise(Errors::REQUEST_JSON_PARAMETERS_INCOMPLETE, "", function, 350);
    // One algorithm name sets both the hash type and the signature type, so it must be valid for
    // both: "md5" passes strToHashType and is then refused by strToSignatureType.
    const std::string algorithm = root["hashAlgorithm"].asString();
    hashType = strToHashType(algorithm);
    signatureType = strToSignatureType(algorithm);
    readOutputDataFormat(root, "outputDataFormat");
    // A missing or empty "encode" keeps the encoding already set.
    if (present(root["encode"]) && !root["encode"].asString().empty()) encode = strToEncode(root["encode"].asString());

    // The request object is created even when no subject follows, so the module always has one to
    // fill.
    certificationRequest = certificateModule().newCertificationRequest();
    const Json::Value& requestInfo = root["requestInfo"];
    if (requestInfo.empty()) return;
    const Json::Value& subject = requestInfo["subject"];
    if (subject.empty()) return;
    CertReq::Subject& name = certificationRequest->subject;
    // Only the subject parts that are given are set. "OU" is taken as an array and each of its
    // entries is appended.
    if (!subject["C"].empty()) name.C = subject["C"].asString();
    if (!subject["ST"].empty()) name.ST = subject["ST"].asString();
    if (!subject["L"].empty()) name.L = subject["L"].asString();
    if (!subject["O"].empty()) name.O = subject["O"].asString();
    const Json::Value& units = subject["OU"];
    if (!units.empty())
        for (Json::ArrayIndex i = 0; i < units.size(); ++i) name.OU.push_back(units[i].asString());
    if (!subject["CN"].empty()) name.CN = subject["CN"].asString();
}

void RequestHandler::validateCertRequestImport(const Json::Value& root)
{
    // The input format is read first, because it decides how the certificate and the chain are
    // decoded.
    readInputDataFormat(root, "inputDataFormat");
    validateKeyInfoParam(root);
    if (root["certificate"].empty())
        raise(Errors::REQUEST_JSON_PARAMETERS_INCOMPLETE, "", "Qeth::Extension::RequestHandler::validateCertRequestImport",
              399);
    const CertificateModule& certificates = certificateModule();
    certificate = certificates.decode(inputDataFormat, root["certificate"].asString());
    const Json::Value& chainValue = root["chain"];
    // A chain given as an array is decoded entry by entry. A chain that is neither an array nor a
    // string leaves the chain empty.
    if (chainValue.isArray()) {
        for (Json::ArrayIndex i = 0; i < chainValue.size(); ++i)
            chain.push_back(certificates.decode(inputDataFormat, chainValue[i].asString()));
    } else if (chainValue.isString()) {
        // A PKCS#7 holds the whole path: only its certification authorities form the chain.
        chain = certificates.authoritiesOfPkcs7(certificates.decode(inputDataFormat, chainValue.asString()));
    }
}

// ---------------------------------------------------------------------------------------------
// Inventory

void RequestHandler::validateGetSystemInfo(const Json::Value& root)
{
    if (present(root["nonce"])) nonce = root["nonce"].asString();
    // Without "query" the list of queries stays empty. Each query's type, values and filters are
    // optional.
    if (!present(root["query"])) return;
    const Json::Value& items = root["query"];
    for (Json::ArrayIndex i = 0; i < items.size(); ++i) {
        const Json::Value& item = items[i];
        SystemInfoQuery query;
        if (present(item["type"])) query.type = item["type"].asString();
        const Json::Value& values = item["values"];
        for (Json::ArrayIndex k = 0; present(values) && k < values.size(); ++k) query.values.push_back(values[k].asString());
        const Json::Value& filters = item["filters"];
        for (Json::ArrayIndex k = 0; present(filters) && k < filters.size(); ++k)
            query.filters.push_back({filters[k]["type"].asString(), filters[k]["value"].asString()});
        systemInfoQueries.push_back(std::move(query));
    }
}

// ---------------------------------------------------------------------------------------------
// Fingerprint capture and complements

namespace {
// A time-out in seconds: a JSON integer (read as unsigned), or a text read like std::stoi (digits
// after optional blanks and sign; what follows them is ignored). Any other type raises -2106 with
// its JSON type number.
int readTimeout(const Json::Value& value, const std::string& function, int line)
{
    // An integer is taken as it stands. For text, std::stoi reads "30s" as 30, while "abc" throws
    // std::invalid_argument, which answerText turns into an answer with the code "0".
    if (value.type() == Json::intValue || value.type() == Json::uintValue) return static_cast<int>(value.asUInt());
    if (value.type() != Json::stringValue)
        raise(Errors::REQUEST_JSON_INVALID_TIMEOUT, std::to_string(static_cast<int>(value.type())), function, line);
    try {
        return std::stoi(value.asString());
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    }
}

}  // namespace

void RequestHandler::validateGetFingerprint(const Json::Value& root)
{
    const std::string function = "Qeth::Extension::RequestHandler::validateGetFingerprint";
    // Capture reads its output format from "outputFormat", a different member from the other
    // actions' "outputDataFormat".
    readOutputDataFormat(root, "outputFormat");
    if (present(root["nonce"])) nonce = root["nonce"].asString();
    if (present(root["wsqBitrate"])) wsqBitrate = root["wsqBitrate"].asFloat();
    if (present(root["timeout"])) captureTimeout = readTimeout(root["timeout"], function, 1160);
    // A "detectFingerBefore" or "detectFingerAfter" object without "timeout" hands a null value to
    // readTimeout, which refuses it as an invalid time-out.
    if (present(root["detectFingerBefore"]))
        fingerOnTimeout = readTimeout(root["detectFingerBefore"]["timeout"], function, 1177);
    if (present(root["detectFingerAfter"]))
        fingerOffTimeout = readTimeout(root["detectFingerAfter"]["timeout"], function, 1194);
    readComplementName(root);
    readImageformat(root);
}

void RequestHandler::validateIsFingerOn(const Json::Value& root)
{
    // A "timeout" that is absent leaves the time-out at the value it already had.
    if (present(root["timeout"]))
        fingerOnTimeout = readTimeout(root["timeout"], "Qeth::Extension::RequestHandler::validateIsFingerOn", 1214);
    readComplementName(root);
}

void RequestHandler::validateIsFingerOff(const Json::Value& root)
{
    if (present(root["timeout"]))
        fingerOffTimeout = readTimeout(root["timeout"], "Qeth::Extension::RequestHandler::validateIsFingerOff", 1249);
    readComplementName(root);
}

void RequestHandler::validateInstallComplementFingerprint(const Json::Value& root)
{
    const std::string function = "Qeth::Extension::RequestHandler::validateInstallComplementFingerprint";
    // The name is compared after lowering its case. An empty name is handed to isAnyComplement
    // like any other.
    readComplementName(root);
    // The base must be present, though it may be empty.
    if (!present(root["complementBaseUrl"])) raise(Errors::FINGERPRINT_COMPLEMENT_EMPTY_BASEURL, "", function, 449);
    complementBaseUrl = root["complementBaseUrl"].asString();
    const bool all = FingerprintManager::isAnyComplement(complementName);
    // The download address is the base followed directly by the path.
    const auto record = [this](const Complements::Complement& complement) {
        // There is no separator between the two parts: a base "b/" with the path "f.zip" gives
        // "b/f.zip", while a base "b" gives "bf.zip".
        return ComplementInfo(complement.name, complementBaseUrl + complement.downloadPath, complement.localFileName);
    };
    // The Futronic complement always carries its dependency as a nested record.
    if (all || complementName == Complements::FUTRONIC_FS88H.name) {
        ComplementInfo futronic = record(Complements::FUTRONIC_FS88H);
        futronic.dependencies.push_back(record(Complements::FUTRONIC_FS88H_DEPENDENCY));
        complements.push_back(std::move(futronic));
    }
    if (all || complementName == Complements::SUPREMA_BIOMINI.name) complements.push_back(record(Complements::SUPREMA_BIOMINI));
    if (all || complementName == Complements::HAMSTER_DX.name) complements.push_back(record(Complements::HAMSTER_DX));
    // A name that matches no complement leaves the list empty and is refused.
    if (complements.empty()) raise(Errors::FINGERPRINT_COMPLEMENT_UNKOWN_NAME, "", function, 494);
}

}  // namespace Qeth::Extension
