// Fuzz target: the request reader and the password mask of the log.
//
// Every request gets one answer, in well-formed UTF-8, and one the JSON reader refuses, whether it
// returns false or throws, gets "json.invalid". No text of a request begins a line of the log.
//
// Each input is handled as a request twice: once with every byte 0x01 replaced by the digit 1 and
// once by the digit 2 (digits, so that the stand-in fits strings, escapes and numbers alike). When
// the JSON reader reads the two texts alike apart from the values of "password" members, or refuses
// both, the host must write the same log for both: a line that differs carries a password. And the
// request line of the log must read back as what the reader read, with every password masked.
// Either fault aborts, which libFuzzer reports as a finding. A number can read the same with
// either digit (0e99991 and 0e99992 are both 0) while its text, kept in the log, differs; when the
// first comparison trips on such a text, a second one keeps the digits outside strings as they were
// and changes only those inside strings.
#include "extension/host/Logger.h"
#include "extension/host/RequestHandler.h"
#include "extension/host/SecretMask.h"
#include "platform/kernel32/WideText.h"
#include "fuzz/FuzzEnvironment.h"

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Qeth::Extension::Logger;
using Qeth::Extension::RequestHandler;

const Qeth::Fuzz::Environment& environment()
{
    static const Qeth::Fuzz::Environment instance;
    return instance;
}

// Actions whose work needs devices, the network, new keys or a wait: their requests are read and
// their failures logged as the host does, but the work does not run.
const char* const kWorkingActions[] = {"sign",
                                       "list_certificates",
                                       "cert_req_generate",
                                       "cert_req_import",
                                       "get_system_info",
                                       "list_readers",
                                       "get_finger_print",
                                       "get_fingerprint_installed_list",
                                       "install_complement_fingerprint",
                                       "get_complement_fingerprint_supportedlist",
                                       "is_finger_on",
                                       "is_finger_off"};

// The oracle's own reading: JsonCpp with the request's setting, independent of the code under test.
// The reader refuses some texts by throwing (nesting deeper than its limit): refused all the same.
bool read(const std::string& text, Json::Value& root)
{
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, nullptr);
    } catch (const Json::Exception&) {
        root = Json::Value();
        return false;
    }
}

void maskPasswords(Json::Value& value)
{
    if (value.isArray()) {
        for (Json::Value& element : value) maskPasswords(element);
    } else if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            if (name == "password") value[name] = "********";
            else maskPasswords(value[name]);
        }
    }
}

bool runsWork(const Json::Value& root)
{
    std::string action;
    try {
        action = root["action"].asString();
    } catch (const std::exception&) {
        return false;  // the reading fails before anything could run
    }
    return std::any_of(std::begin(kWorkingActions), std::end(kWorkingActions),
                       [&](const char* name) { return action.find(name) != std::string::npos; });
}

struct Outcome {
    bool read = false;
    Json::Value masked;
    std::vector<std::string> log;
};

[[noreturn]] void finding(const std::string& what, const std::string& text)
{
    std::fprintf(stderr, "%s\nrequest: %s\n", what.c_str(), text.c_str());
    std::abort();
}

Outcome handle(const std::string& text)
{
    Outcome outcome;
    Json::Value root;
    outcome.read = read(text, root);
    RequestHandler handler;
    if (outcome.read && runsWork(root)) {
        // The reading as processRequest does it, and the lines it logs for a failure; the work
        // itself does not run.
        try {
            handler.readRequest(text);
        } catch (const std::exception& error) {
            Logger::log("fuzz", std::string("Exception: ") + error.what(), 3);
            Logger::log("fuzz", "RESPONSE: " + RequestHandler::toCompactJson(handler.buildErrorResponse(error)), 3);
        }
        Logger::log("fuzz", "REQUEST: " + Qeth::Extension::maskSecrets(text), 3);
    } else {
        // One answer always; for a text the reader refuses, however it refuses it, "json.invalid".
        const std::string answer = handler.answerText(text, "fuzz");
        Json::Value answered;
        if (!read(answer, answered)) finding("the answer is not JSON: " + answer, text);
        if (Qeth::Platform::wellFormedUtf8(answer) != answer) finding("the answer is not UTF-8: " + answer, text);
        if (!outcome.read && (answered["key"] != "json.invalid" || answered["code"] != "-101"))
            finding("a request the reader refuses is not answered json.invalid: " + answer, text);
    }
    outcome.log = environment().takeLogMessages();
    if (outcome.read) {
        outcome.masked = root;
        maskPasswords(outcome.masked);
        Json::Value logged;
        if (!read(Qeth::Extension::maskSecrets(text), logged) || !(logged == outcome.masked))
            finding("the logged request is not what the reader read: " + Qeth::Extension::maskSecrets(text), text);
    }
    return outcome;
}

// Walks the text as JSON strings go (quotes and backslash escapes) and calls `at` for each 0x01
// with whether it lies inside a string.
template <typename Visit>
void forEachMarker(const std::string& text, Visit at)
{
    bool inString = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\x01') at(i, inString);
        if (escaped) escaped = false;
        else if (inString && c == '\\') escaped = true;
        else if (c == '"') inString = !inString;
    }
}

bool markersOutsideStrings(const std::string& text)
{
    bool outside = false;
    forEachMarker(text, [&](std::size_t, bool inString) { outside = outside || !inString; });
    return outside;
}

// 0x01 becomes 1 outside strings (as in the first text) and 2 inside them.
std::string changeOnlyInsideStrings(const std::string& text)
{
    std::string changed = text;
    forEachMarker(text, [&](std::size_t i, bool inString) { changed[i] = inString ? '2' : '1'; });
    return changed;
}

[[noreturn]] void reportLogDifference(const Outcome& first, const Outcome& second, const std::string& text);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    environment();
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string one = input, two = input;
    std::replace(one.begin(), one.end(), '\x01', '1');
    std::replace(two.begin(), two.end(), '\x01', '2');

    const Outcome first = handle(one);
    if (one == two) return 0;
    const Outcome second = handle(two);
    if (first.read != second.read) return 0;  // a digit changed whether the text is JSON
    if (first.read && !(first.masked == second.masked)) return 0;  // they differ beyond passwords
    if (first.log != second.log && markersOutsideStrings(input)) {
        // Compare with a text whose only changes lie inside strings instead.
        const std::string three = changeOnlyInsideStrings(input);
        if (three == one) return 0;
        const Outcome third = handle(three);
        if (third.read != first.read || (first.read && !(first.masked == third.masked))) return 0;
        if (first.log == third.log) return 0;
        reportLogDifference(first, third, one);
    }
    if (first.log != second.log) reportLogDifference(first, second, one);
    return 0;
}

namespace {

[[noreturn]] void reportLogDifference(const Outcome& first, const Outcome& second, const std::string& text)
{
    std::string lines;
    for (std::size_t i = 0; i < std::max(first.log.size(), second.log.size()); ++i) {
        const std::string a = i < first.log.size() ? first.log[i] : "(none)";
        const std::string b = i < second.log.size() ? second.log[i] : "(none)";
        if (a != b) lines += "\n  " + a + "\n  " + b;
    }
    finding("a password reached the log:" + lines, text);
}

}  // namespace
