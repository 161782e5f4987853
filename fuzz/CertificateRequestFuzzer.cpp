// Fuzz target: the request readers of the certificate actions ("sign", "export_certificate",
// "cert_req_generate", "cert_req_import") with the value decoders they call (hexadecimal and
// Base64 sign values, the certificate and its chain as an array or a PKCS#7, the export
// password's Windows-1252 text, the certification request's subject).
//
// Each input is read as a request, as the host reads it, when its action names one of the four.
// A reader may refuse it with an error of the host or a plain standard exception, nothing else;
// what a reader accepts must be whole, or the input is a finding (abort):
// - sign: one item per list element, each with a digest and one decoded input per value; a
//   hexadecimal value decodes to exactly its digits;
// - export_certificate: the password holds no NUL character (it would cut the PKCS#12's password)
//   and reads back from Windows-1252 as the request gave it (no character replaced);
// - cert_req_generate: a new request object, a digest the request builder can sign with, key flags
//   of the two known bits, a known location and key specifier;
// - cert_req_import: a certificate, and one chain entry per array element.
#include "extension/host/RequestHandler.h"
#include "extension/host/SecretMask.h"
#include "fuzz/FuzzEnvironment.h"

#include "base/UtilConversor.h"
#include "platform/kernel32/WinBase.h"

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

using Qeth::Extension::RequestHandler;

[[noreturn]] void finding(const std::string& what, const std::string& request)
{
    std::fprintf(stderr, "%s\nrequest: %s\n", what.c_str(), request.c_str());
    std::abort();
}

std::string upperHexDigits(const std::string& text)
{
    std::string digits;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        digits += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return digits;
}

void checkSign(const RequestHandler& handler, const Json::Value& root, const std::string& request)
{
    const bool portuguese = !root["assinaturas"].isNull();
    const Json::Value& list = root[portuguese ? "assinaturas" : "data"];
    if (handler.signatureItems.size() != list.size()) finding("sign: items lost or added", request);
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const auto& item = handler.signatureItems[i];
        const Json::Value& values = list[i][portuguese ? "hashes" : "values"];
        if (item.hashType == Qeth::Extension::UNSET) finding("sign: an item without a digest", request);
        if (item.inputs.size() != values.size()) finding("sign: values lost or added", request);
        for (Json::ArrayIndex k = 0; k < values.size(); ++k) {
            if (item.inputs[k].empty()) finding("sign: an empty value was accepted", request);
            if (handler.inputDataFormat == Qeth::Extension::HEXADECIMAL &&
                Qeth::Base::UtilConversor::binToHex(item.inputs[k]) != upperHexDigits(values[k].asString()))
                finding("sign: a hexadecimal value decoded to other bytes", request);
        }
    }
}

void checkGenerate(const RequestHandler& handler, const std::string& request)
{
    if (handler.certificationRequest == nullptr) finding("cert_req_generate: no request object", request);
    if ((handler.keyFlags & ~3) != 0) finding("cert_req_generate: unknown key flags", request);
    if (handler.keyLocation != Qeth::Extension::DEFAULT && handler.keyLocation != Qeth::Extension::TOKEN)
        finding("cert_req_generate: unknown location", request);
    if (handler.keySpec != Qeth::Extension::EXCHANGE && handler.keySpec != Qeth::Extension::SIGNATURE)
        finding("cert_req_generate: unknown key specifier", request);
    // The digest and the signature type come from the same name: they must agree.
    const bool agree = (handler.hashType == Qeth::Extension::SHA1 && handler.signatureType == Qeth::Extension::SignatureTypes::SHA1) ||
                       (handler.hashType == Qeth::Extension::SHA256 && handler.signatureType == Qeth::Extension::SignatureTypes::SHA256) ||
                       (handler.hashType == Qeth::Extension::SHA512 && handler.signatureType == Qeth::Extension::SignatureTypes::SHA512);
    if (!agree) finding("cert_req_generate: digest and signature type disagree", request);
}

void checkImport(const RequestHandler& handler, const Json::Value& root, const std::string& request)
{
    if (handler.certificate.empty()) finding("cert_req_import: no certificate", request);
    if (root["chain"].isArray() && handler.chain.size() != root["chain"].size())
        finding("cert_req_import: chain entries lost or added", request);
    if (handler.keyInfoId != root["keyInfo"]["id"].asString()) finding("cert_req_import: another key id", request);
}

// The password the export keeps, read back from Windows-1252, must be the request's own.
void checkExport(const RequestHandler& handler, const Json::Value& root, const std::string& request)
{
    if (handler.password.find('\0') != std::string::npos)
        finding("export_certificate: a password with a NUL character was accepted", request);
    std::string kept;
    if (!handler.password.empty()) {
        const int length = static_cast<int>(handler.password.size());
        std::wstring wide(static_cast<std::size_t>(length), L'\0');
        wide.resize(static_cast<std::size_t>(
            MultiByteToWideChar(CP_ACP, 0, handler.password.data(), length, wide.data(), length)));
        kept.resize(wide.size() * 4);
        kept.resize(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                                                 kept.data(), static_cast<int>(kept.size()), nullptr,
                                                                 nullptr)));
    }
    if (kept != root["password"].asString())
        finding("export_certificate: the password kept is not the one given", request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Qeth::Fuzz::Environment environment;
    const std::string request(reinterpret_cast<const char*>(data), size);
    Json::Value root;
    std::string errors;
    if (!Qeth::Extension::readRequestJson(request, root, errors) || !root.isObject() || !root["action"].isString())
        return 0;
    const std::string action = root["action"].asString();
    // The first name the action holds chooses the reader, in the host's order.
    const char* const names[] = {"sign", "list_certificates", "cert_req_generate", "cert_req_import", "export_certificate"};
    std::string chosen;
    for (const char* name : names) {
        if (action.find(name) != std::string::npos) {
            chosen = name;
            break;
        }
    }
    if (chosen.empty() || chosen == "list_certificates") return 0;

    RequestHandler handler;
    bool accepted = false;
    try {
        handler.readRequest(request);
        accepted = true;
    } catch (const std::exception&) {
        // Refused with the host's error or a plain standard exception: answered as an error.
    }
    environment.takeLogMessages();
    if (!accepted) return 0;
    if (chosen == "sign") checkSign(handler, root, request);
    else if (chosen == "export_certificate") checkExport(handler, root, request);
    else if (chosen == "cert_req_generate") checkGenerate(handler, request);
    else if (chosen == "cert_req_import") checkImport(handler, root, request);
    return 0;
}
