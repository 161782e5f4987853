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

}  // namespace Qeth::Test
