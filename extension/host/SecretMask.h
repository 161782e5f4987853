#pragma once

#include <json/json.h>

#include <string>

namespace Qeth::Extension {

// Reads a JSON text as every request is read: JsonCpp's reader with "strictRoot" and every other
// setting that decides what is accepted at its default (comments, trailing commas and text after
// the value are accepted; comments are not kept with the values). False,
// with the reader's messages in `errors`, for a text it refuses, also where the reader refuses by
// throwing (nesting deeper than its limit of 1000): this never throws for the text's sake. The messages never quote the
// text itself (a number the reader cannot convert is shown as "********"), so they may be logged.
bool readRequestJson(const std::string& text, Json::Value& root, std::string& errors);

// The request text as the log may show it: the value of every "password" member, at any depth, as
// the reader reads it, replaced by "********".
// - Plain JSON (no comments, no repeated member, nothing after the value) keeps its form: only the
//   password values are replaced where they stand.
// - Any other text the reader accepts is written anew, compact, from what the reader read, so no
//   comment, overwritten member or trailing text can carry a secret into the log.
// - A text the reader refuses is shown only by its length: "(not JSON: <n> bytes)".
// Never throws: a text it cannot mask (no memory) is shown by its length too.
std::string maskSecrets(const std::string& request);

}  // namespace Qeth::Extension
