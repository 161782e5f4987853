// JSON values as one line of text, for requests built in a test and for comparing answers.
#pragma once

#include <json/json.h>

#include <string>

namespace Qeth::Test {

// The value without indentation or line breaks; characters outside ASCII escaped as \uXXXX.
inline std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

// The value as the host writes its answers: compact, characters outside ASCII kept as UTF-8.
inline std::string compactUtf8(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, value);
}

}  // namespace Qeth::Test
