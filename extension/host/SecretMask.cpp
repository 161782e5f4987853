#include "extension/host/SecretMask.h"

#include "extension/host/RequestHandler.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace Qeth::Extension {

namespace {
const std::string kMask = "********";
const std::string kSecretMember = "password";

// The reader refuses some texts by throwing instead of returning false (nesting deeper than its
// stack limit, a member name of 2^30 bytes or more): such a text is refused like any other, with
// the exception's message as the reader's message.
bool parse(const Json::CharReaderBuilder& builder, const std::string& text, Json::Value& root, std::string* errors)
{
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, errors);
    } catch (const Json::Exception& refused) {
        root = Json::Value();
        if (errors != nullptr) *errors = refused.what();
        return false;
    }
}

// The reader quotes the text of a number it cannot convert ("'<text>' is not a number."); that text
// may be a secret, so it is replaced by the mask.
std::string withoutQuotedText(const std::string& errors)
{
    const std::string marker = "' is not a number.";
    std::string result;
    std::size_t from = 0;
    for (std::size_t end = errors.find(marker); end != std::string::npos; end = errors.find(marker, end + 1)) {
        const std::size_t start = end == 0 ? std::string::npos : errors.rfind('\'', end - 1);
        if (start == std::string::npos || start < from) continue;
        result.append(errors, from, start + 1 - from);
        result += kMask;
        from = end;
    }
    result.append(errors, from);
    return result;
}

// Calls `visit` with the value of every password member at any depth, outermost only: what a
// password's own value holds is not searched.
template <typename Value, typename Visit>
void forEachSecret(Value& value, const Visit& visit)
{
    if (value.isArray()) {
        for (Value& element : value) forEachSecret(element, visit);
        return;
    }
    if (!value.isObject()) return;
    for (auto member = value.begin(); member != value.end(); ++member) {
        if (member.name() == kSecretMember) visit(*member);
        else forEachSecret(*member, visit);
    }
}

// Whether a text that the reader accepts holds a comment: a "/" outside strings. Up to its first
// comment such a text is plain JSON, whose strings this scan follows exactly as the reader does,
// so the first comment is always found.
bool hasComment(const std::string& text)
{
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '/') {
            return true;
        }
    }
    return false;
}

// Plain JSON: no comment, and read by the reader's strict mode, which refuses trailing commas,
// repeated members and text after the value (its "allowComments" only stops it keeping comments).
// A byte-order mark is refused too, as the reader's offsets would then not count it, and so is a
// text holding a zero byte, where the reader stops reading: what follows it is never a value.
bool parsePlain(const std::string& text, Json::Value& root)
{
    if (hasComment(text) || text.find('\0') != std::string::npos) return false;
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["skipBom"] = false;
    return parse(builder, text, root, nullptr);
}
}  // namespace

bool readRequestJson(const std::string& text, Json::Value& root, std::string& errors)
{
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    // Comments are read over as ever but not kept with the values, so that no text of the request
    // that is not a value can reach an answer or the log through them.
    builder["collectComments"] = false;
    std::string messages;
    const bool read = parse(builder, text, root, &messages);
    errors = withoutQuotedText(messages);
    return read;
}

namespace {
std::string shownByLength(const std::string& request) { return "(not JSON: " + std::to_string(request.size()) + " bytes)"; }

std::string maskReadable(const std::string& request)
{
    Json::Value root;
    std::string ignored;
    if (!readRequestJson(request, root, ignored)) return shownByLength(request);

    Json::Value plain;
    if (!parsePlain(request, plain)) {
        forEachSecret(root, [](Json::Value& secret) { secret = kMask; });
        return RequestHandler::toCompactJsonKeepingBytes(root);
    }
    // Where the password values of the plain text stand: [start, limit) of each.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    forEachSecret(plain, [&](const Json::Value& secret) {
        ranges.emplace_back(static_cast<std::size_t>(secret.getOffsetStart()),
                            static_cast<std::size_t>(secret.getOffsetLimit()));
    });
    std::sort(ranges.begin(), ranges.end());
    std::string masked;
    masked.reserve(request.size());
    std::size_t from = 0;
    for (const auto& [start, limit] : ranges) {
        masked.append(request, from, start - from);
        masked += "\"" + kMask + "\"";
        from = limit;
    }
    masked.append(request, from);
    return masked;
}
}  // namespace

std::string maskSecrets(const std::string& request)
{
    // Masking runs on the error path of the answer: whatever fails here (memory), the request is
    // shown by its length and the answer still goes out.
    try {
        return maskReadable(request);
    } catch (const std::exception&) {
        return shownByLength(request);
    }
}

}  // namespace Qeth::Extension
