// The limit a browser sets on the host's answer, the error answer the host gives instead of an
// answer over it, and its error answers in general.
#pragma once

#include "tests/support/SourceLine.h"

#include <json/json.h>

#include <cstddef>
#include <string>

namespace Qeth::Test {

// The most bytes of JSON text (the frame without its 4-byte length) a browser takes from the host.
constexpr std::size_t browserAnswerLimit = 1048576;

// The error answer of a host raise from RequestHandler.cpp, with its extra text.
inline Json::Value requestHandlerErrorAnswer(const std::string& key, int code, const std::string& description,
                                             const std::string& extra, int tabid, const std::string& function, int line)
{
    Json::Value answer;
    answer["action"] = "marvoset_error";
    answer["code"] = std::to_string(code);
    answer["description"] = description;
    answer["extraInfo"] = extra;
    answer["key"] = key;
    answer["os"] = "Linux";
    answer["tabid"] = tabid;
    answer["version"] = "2.10.0";
    answer["where"]["file"] = "RequestHandler.cpp";
    answer["where"]["function"] = "Qeth::Extension::RequestHandler::" + function;
    answer["where"]["line"] = line;
    return answer;
}

// The "where" line of the error that replaces an answer too large for a browser.
inline int tooLargeAnswerLine()
{
    return sourceLineOf("extension/host/RequestHandler.cpp", "bytes a browser accepts from the host");
}

// The error answer that replaces an answer of `size` bytes.
inline Json::Value tooLargeAnswer(std::size_t size, int tabid)
{
    return requestHandlerErrorAnswer("extension.not_expected", -99999, "Erro não esperado",
                                     "the answer has " + std::to_string(size) +
                                         " bytes, more than the 1048576 bytes a browser accepts from the host: ask for "
                                         "less in one request (fewer hashes per sign, list_certificates in pages with "
                                         "\"control\")",
                                     tabid, "processRequest", tooLargeAnswerLine());
}

}  // namespace Qeth::Test
