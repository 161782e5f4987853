/*
 * Tests RequestHandler: reading a length-prefixed input frame and writing responses in that form,
 * the compact JSON writer that keeps its output valid UTF-8, the parsers that turn request strings
 * into enums and fields, and processRequest's choice of action, its error answers, its logging and
 * its after-answer actions. Errors are checked with expectHostError, which compares the key, code,
 * extra text and the RequestHandler.cpp location recorded in each ExtensionException. Parsed
 * values stay on the handler's fields, so most cases use a fresh handler.
 */
#include "extension/host/ExtensionException.h"
#include "extension/host/Logger.h"
#include "extension/host/RequestHandler.h"
#include "tests/support/HostTestEnvironment.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>

using Qeth::Extension::ExtensionException;
using Qeth::Extension::RequestHandler;
namespace Errors = Qeth::Extension::Errors;
namespace Ext = Qeth::Extension;

namespace {
// parseJson throws ExtensionException on invalid text, which lets the tests build request objects
// inline.
Json::Value json(const std::string& text) { return RequestHandler::parseJson(text); }

// 'function' is the bare method name. expectHostError adds the RequestHandler class prefix before
// comparing.
struct HostError {
    std::string key;
    int code;
    std::string function;
    int line;
    std::string extra;
};

// Fails if call returns normally. An exception of another type is not caught here, so it escapes
// and the test framework reports it as a failure.
void expectHostError(const std::function<void()>& call, const HostError& expected)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << expected.key;
    } catch (const ExtensionException& error) {
        EXPECT_EQ(error.getKey(), expected.key);
        EXPECT_EQ(error.getCode(), expected.code);
        EXPECT_EQ(error.getWhere().getFile(), "RequestHandler.cpp");
        EXPECT_EQ(error.getWhere().getFunction(), "Qeth::Extension::RequestHandler::" + expected.function);
        EXPECT_EQ(error.getWhere().getLine(), expected.line);
        EXPECT_EQ(error.getExtraInfo(), expected.extra);
    }
}

std::string readFrom(const std::string& bytes)
{
    // fmemopen gives readMessage a stdio stream over exactly these bytes. The const_cast only
    // satisfies its signature, and mode "rb" does not write.
    FILE* in = ::fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    RequestHandler handler;
    try {
        std::string message = handler.readMessage(in);
        std::fclose(in);
        return message;
    } catch (...) {
        std::fclose(in);
        throw;
    }
}
}  // namespace

TEST(Framing, ReadsOneLittleEndianFrame)
{
    // 0x10 read little-endian is 16, so exactly 16 bytes are returned and "trailing" stays unread.
    EXPECT_EQ(readFrom(std::string("\x10\x00\x00\x00", 4) + "0123456789abcdef" + "trailing"), "0123456789abcdef");
    // A zero length gives an empty message, not an error.
    EXPECT_EQ(readFrom(std::string("\x00\x00\x00\x00", 4)), "");
}

TEST(Framing, TruncatedInputIsRefused)
{
    // The cases are empty input, a length cut to two bytes, and a body shorter than the 16 bytes
    // announced.
    EXPECT_THROW(readFrom(""), std::runtime_error);
    EXPECT_THROW(readFrom(std::string("\x10\x00", 2)), std::runtime_error);
    EXPECT_THROW(readFrom(std::string("\x10\x00\x00\x00", 4) + "short"), std::runtime_error);
    // Four gibibytes announced on a short input: refused without reserving them.
    EXPECT_THROW(readFrom(std::string("\xFF\xFF\xFF\xFF", 4) + "{}"), std::runtime_error);
}

TEST(Framing, WritesLengthThenCompactSortedJson)
{
    RequestHandler handler;
    Json::Value response;
    response["tabid"] = 1;
    // Worked size: {"action":" is 11 bytes, the value 277, and ","tabid":1} 12, for 300 in all.
    // With the 4-byte header that gives 304, and 300 is 0x12C, written as 2C 01 00 00.
    response["action"] = std::string(300 - 23, 'x');
    std::ostringstream out;
    handler.writeResponse(response, out);
    const std::string bytes = out.str();
    ASSERT_EQ(bytes.size(), 304u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x2C\x01\x00\x00", 4));
    // "action" sorts before "tabid", so the body starts with it.
    EXPECT_EQ(bytes.substr(4, 11), "{\"action\":\"");
}

TEST(Framing, CompactJsonEscapes)
{
    Json::Value value;
    // The value mixes a tab, byte 0x1F, a two-byte character and a literal backslash followed by
    // "u001f".
    value["b"] = "a\tb\x1f\xC3\xA7\\u001f";
    value["a"] = Json::Value(Json::arrayValue);
    value["c"] = "\b\n\f\r\"/\x7f";
    EXPECT_EQ(RequestHandler::toCompactJson(value),
              "{\"a\":[],\"b\":\"a\\tb\\u001F\xC3\xA7\\\\u001f\",\"c\":\"\\b\\n\\f\\r\\\"/\x7f\"}");
}

TEST(Framing, CompactJsonIsWellFormedUtf8)
{
    // Each ill-formed sequence (its maximal subpart) becomes one U+FFFD; well-formed text stays byte
    // for byte.
    const std::string r = "\xEF\xBF\xBD";
    // For example, "\xE0\x80\x80" gives three replacements: E0 cannot be followed by 0x80, so E0
    // alone is a maximal subpart, and each 0x80 is then a stray byte. A 4-byte lead with two valid
    // continuations, cut off by a new lead, gives one replacement, and the following character is
    // kept.
    const std::pair<std::string, std::string> cases[] = {
        {"a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF" + r,
         "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF" + r},
        {"\x80|\xBF\xBF|\xFE|\xFF", r + "|" + r + r + "|" + r + "|" + r},  // bytes that start nothing
        {"\xC0\x80|\xC1\xBF|\xE0\x80\x80|\xE0\x9F\xBF|\xF0\x8F\xBF\xBF",  // overlong forms
         r + r + "|" + r + r + "|" + r + r + r + "|" + r + r + r + "|" + r + r + r + r},
        {"\xED\xA0\x80|\xED\xB0\x80|\xED\xBF\xBF", r + r + r + "|" + r + r + r + "|" + r + r + r},  // surrogates
        {"\xF4\x90\x80\x80|\xF5\x80\x80\x80", r + r + r + r + "|" + r + r + r + r},  // past U+10FFFF
        {"\xC3|\xE2\x82|\xF0\x9F\x98|\xF0\x9F\x98\xE2\x82\xAC", r + "|" + r + "|" + r + "|" + r + "\xE2\x82\xAC"},  // cut short
        {"\xF0\x9F\x98", r},  // cut short at the end of the string
        {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    for (const auto& [text, expected] : cases) {
        Json::Value value;
        value["s"] = text;
        EXPECT_EQ(RequestHandler::toCompactJson(value), "{\"s\":\"" + expected + "\"}") << text;
    }
    // Member names too, and the escapes that stand next to an ill-formed byte stay whole.
    Json::Value named;
    // The name's incomplete sequence becomes one replacement. In the value, each stray lead
    // becomes one replacement, while the newline and quote after them still get their usual
    // escapes.
    named["\xE2\x82"] = "\xC3\n\xC3\"";
    EXPECT_EQ(RequestHandler::toCompactJson(named), "{\"" + r + "\":\"" + r + "\\n" + r + "\\\"\"}");
}

TEST(Framing, ParseJsonNeedsAnObjectOrArray)
{
    EXPECT_TRUE(json("[1]").isArray());
    // A string, a number, empty text and a cut-off object are all refused as json.invalid. The
    // extra info carries the parser's message, which starts with its position.
    for (const std::string text : {"\"text\"", "12", "", "{\"a\":"}) {
        SCOPED_TRACE(text);
        try {
            json(text);
            ADD_FAILURE() << "parsed";
        } catch (const ExtensionException& error) {
            EXPECT_EQ(error.getKey(), "json.invalid");
            EXPECT_EQ(error.getCode(), -101);
            EXPECT_EQ(error.getWhere().getLine(), 1411);
            EXPECT_NE(error.getExtraInfo().find("* Line 1"), std::string::npos) << error.getExtraInfo();
        }
    }
}

TEST(RequestParsers, EnumerationsCompareLowerCased)
{
    RequestHandler handler;
    // The comparison ignores case. A refused value appears lower-cased in the extra info, as
    // "SHA-256" gives "sha-256".
    EXPECT_EQ(handler.strToHashType("SHA256"), Ext::SHA256);
    EXPECT_EQ(handler.strToHashType("Sha512"), Ext::SHA512);
    EXPECT_EQ(handler.strToHashType("sha1"), Ext::SHA1);
    EXPECT_EQ(handler.strToHashType("MD5"), Ext::MD5);
    EXPECT_EQ(handler.strToSignatureType("SHA512"), Ext::SignatureTypes::SHA512);
    EXPECT_EQ(handler.strToInputType("HASH"), Ext::HASH);
    EXPECT_EQ(handler.strToKeyLocation("Token"), Ext::TOKEN);
    EXPECT_EQ(handler.strToEncode("DER"), Ext::DER);
    EXPECT_EQ(handler.keyLocationtoStr(Ext::TOKEN), "TOKEN");

    expectHostError([&] { handler.strToHashType("SHA-256"); },
                    {"unknown.algoritmoHash", -2001, "strToHashType", 1379, "sha-256"});
    // MD5 is a valid hash type but is refused as a signature type.
    expectHostError([&] { handler.strToSignatureType("MD5"); },
                    {"unknown.algoritmoHash", -2001, "strToSignatureType", 1393, "md5"});
    expectHostError([&] { handler.strToInputType("Digest"); },
                    {"request.json.unknown.inputtype", -2105, "strToInputType", 286, "digest"});
    expectHostError([&] { handler.strToKeyLocation("card"); },
                    {"request.json.invalid.location", -2104, "strToKeyLocation", 1285, "card"});
    expectHostError([&] { handler.strToEncode("B64"); },
                    {"request.json.invalid.encode", -107, "strToEncode", 1306, "b64"});
    // This value has no name in keyLocationtoStr, and the number itself becomes the extra info.
    expectHostError([&] { handler.keyLocationtoStr(static_cast<Ext::KeyLocation>(2)); },
                    {"extension.not_implemented", -1, "keyLocationtoStr", 1295, "2"});
}

TEST(RequestParsers, DataAndImageFormats)
{
    RequestHandler handler;
    handler.readInputDataFormat(json(R"({"in":"BASE64"})"), "in");
    EXPECT_EQ(handler.inputDataFormat, Ext::BASE64);
    // An empty input format falls back to HEXADECIMAL.
    handler.readInputDataFormat(json(R"({"in":""})"), "in");
    EXPECT_EQ(handler.inputDataFormat, Ext::HEXADECIMAL);
    handler.readOutputDataFormat(json(R"({"out":"Base64"})"), "out");
    EXPECT_EQ(handler.outputDataFormat, Ext::BASE64);
    // For the output format, a missing member also falls back to HEXADECIMAL.
    handler.readOutputDataFormat(json(R"({})"), "out");
    EXPECT_EQ(handler.outputDataFormat, Ext::HEXADECIMAL);
    expectHostError([&] { handler.readInputDataFormat(json(R"({"in":"HEX"})"), "in"); },
                    {"unknown.dataFormat", -2002, "readInputDataFormat", 1340, "hex"});
    expectHostError([&] { handler.readOutputDataFormat(json(R"({"out":"HEX"})"), "out"); },
                    {"unknown.dataFormat", -2002, "readOutputDataFormat", 1323, "hex"});

    // A missing imageFormat gives WSQ, but, unlike the data formats, an empty string is refused.
    handler.readImageformat(json(R"({})"));
    EXPECT_EQ(handler.imageFormat, Ext::WSQ);
    handler.readImageformat(json(R"({"imageFormat":"BMP"})"));
    EXPECT_EQ(handler.imageFormat, Ext::BMP);
    expectHostError([&] { handler.readImageformat(json(R"({"imageFormat":""})")); },
                    {"unknown.dataFormat", -2002, "readImageformat", 1364, ""});

    handler.readComplementName(json(R"({"complementName":"Hamster-DX-v1"})"));
    // The complement name is stored lower-cased.
    EXPECT_EQ(handler.complementName, "hamster-dx-v1");
}

TEST(RequestParsers, KeyInfoBlock)
{
    {
        RequestHandler handler;
        // A keyInfo without an id is refused as incomplete.
        expectHostError([&] { handler.validateKeyInfoParam(json(R"({"keyInfo":{"location":"token"}})")); },
                        {"request.json.parameters.incomplete", -2102, "validateKeyInfoParam", 167, ""});
    }
    {
        RequestHandler handler;  // an empty location is the default one: the reader is not read
        handler.validateKeyInfoParam(json(R"({"keyInfo":{"id":"K","location":"","reader":"x"}})"));
        EXPECT_EQ(handler.keyInfoId, "K");
        EXPECT_EQ(handler.keyLocation, Ext::DEFAULT);
        EXPECT_EQ(handler.keySpec, Ext::EXCHANGE);
        // With the default location, no reader name is taken.
        EXPECT_EQ(handler.readerNameForLocation(), "");
    }
    {
        RequestHandler handler;
        // A numeric id becomes the string "7". A reader object with an empty name but a provider
        // is accepted, leaving readerName and device empty.
        handler.validateKeyInfoParam(json(
            R"({"keyInfo":{"id":7,"location":"TOKEN","specifier":"Signature","reader":{"name":"","provider":"P"}}})"));
        EXPECT_EQ(handler.keyInfoId, "7");
        EXPECT_EQ(handler.keyLocation, Ext::TOKEN);
        EXPECT_EQ(handler.keySpec, Ext::SIGNATURE);
        EXPECT_EQ(handler.provider, "P");
        EXPECT_EQ(handler.readerName, "");
        EXPECT_EQ(handler.device, "");
    }
    // A reader object needs both a name and a provider. A specifier must be a non-empty string,
    // and a number and an empty string are refused at different locations. An unknown location is
    // refused by strToKeyLocation.
    const std::pair<std::string, HostError> failures[] = {
        {R"({"id":1,"location":"token","reader":{}})",
         {"request.json.reader.incomplete", -2103, "readKeyInfoReader", 144, ""}},
        {R"({"id":1,"location":"token","reader":{"provider":"P"}})",
         {"request.json.reader.incomplete", -2103, "readKeyInfoReader", 146, ""}},
        {R"({"id":1,"location":"token","reader":{"name":"R"}})",
         {"request.json.reader.incomplete", -2103, "readKeyInfoReader", 149, ""}},
        {R"({"id":1,"specifier":2})", {"request.json.invalid.specifier", -2107, "validateKeySpec", 317, ""}},
        {R"({"id":1,"specifier":""})", {"request.json.invalid.specifier", -2107, "validateKeySpec", 314, ""}},
        {R"({"id":1,"location":"smartcard"})",
         {"request.json.invalid.location", -2104, "strToKeyLocation", 1285, "smartcard"}},
    };
    for (const auto& [keyInfo, error] : failures) {
        SCOPED_TRACE(keyInfo);
        RequestHandler handler;
        expectHostError([&] { handler.validateKeyInfoParam(json("{\"keyInfo\":" + keyInfo + "}")); }, error);
    }
    RequestHandler handler;
    // The field is set directly to a value outside the known locations, to reach
    // readKeyInfoReader's own refusal.
    handler.keyLocation = static_cast<Ext::KeyLocation>(5);
    expectHostError([&] { handler.readKeyInfoReader(json("{}")); },
                    {"request.json.invalid.location", -2104, "readKeyInfoReader", 159, ""});
}

TEST(RequestReading, CommonFieldsCertIdAndPaging)
{
    RequestHandler handler;
    // Numbers in pkcs11Paths and a numeric certId become strings. Without "control", no paging is
    // set and pageSize stays 0.
    handler.readRequest(R"({"action":"list_certificates","tabid":9,"pkcs11Paths":["a.so",5],"certId":123})");
    EXPECT_EQ(handler.tabid, 9);
    EXPECT_EQ(handler.pkcs11Paths, (std::vector<std::string> {"a.so", "5"}));
    EXPECT_EQ(handler.certId, "123");
    EXPECT_EQ(handler.pageSize, 0);

    RequestHandler paged;
    // An empty control object gives a page size of 200 and page 0. A certId holding JSON text is
    // parsed, and its "id" is kept.
    paged.readRequest(R"({"action":"list_certificates","control":{},"certId":"{\"id\":\"ID\"}"})");
    EXPECT_EQ(paged.pageSize, 200);
    EXPECT_EQ(paged.page, 0);
    EXPECT_EQ(paged.certId, "ID");
    EXPECT_EQ(paged.keyId, "");

    RequestHandler token;
    token.readRequest(
        R"({"action":"list_certificates","control":{"size":5,"page":2},"certId":"{\"id\":\"I\",\"keyId\":\"K\",\"modulePath\":\"/m.so\"}"})");
    EXPECT_EQ(token.pageSize, 5);
    EXPECT_EQ(token.page, 2);
    EXPECT_EQ(token.keyId, "K");
    EXPECT_EQ(token.modulePath, "/m.so");

    RequestHandler empty;
    // An empty certId stays empty and is not parsed.
    empty.readRequest(R"({"action":"x","certId":""})");
    EXPECT_EQ(empty.certId, "");

    RequestHandler broken;
    // A certId that is broken JSON is refused by parseJson, with the parser's message as the extra
    // info.
    expectHostError([&] { broken.readRequest(R"({"action":"x","certId":"{oops"})"); },
                    {"json.invalid", -101, "parseJson", 1411, "* Line 1, Column 2\n  Missing '}' or object member name\n"});
}

TEST(Dispatch, ErrorResponses)
{
    const auto answer = [](const std::string& request) {
        RequestHandler handler;
        // Each call gets a fresh handler, so no field carries over between requests.
        return handler.processRequest(request, "id_unknown");
    };

    // Text that does not parse still gets an answer: tabid is 0 because none was read, and the
    // code is sent as a string.
    const Json::Value invalid = answer("not json");
    EXPECT_EQ(invalid["action"], "marvoset_error");
    EXPECT_EQ(invalid["key"], "json.invalid");
    EXPECT_EQ(invalid["code"], "-101");
    EXPECT_EQ(invalid["tabid"], 0);
    EXPECT_EQ(invalid["where"]["line"], 1411);
    EXPECT_EQ(invalid["where"]["file"], "RequestHandler.cpp");
    EXPECT_TRUE(invalid.isMember("extraInfo"));

    // With empty extra text the answer has no extraInfo member, and "where" has no callStack.
    const Json::Value unknown = answer(R"({"action":"nothing","tabid":4})");
    EXPECT_EQ(unknown["key"], "unknown.action");
    EXPECT_EQ(unknown["code"], "-1001");
    EXPECT_EQ(unknown["tabid"], 4);
    EXPECT_EQ(unknown["where"]["line"], 996);
    EXPECT_EQ(unknown["where"]["function"], "Qeth::Extension::RequestHandler::processRequest");
    EXPECT_FALSE(unknown.isMember("extraInfo"));
    EXPECT_FALSE(unknown["where"].isMember("callStack"));
    // A missing action is treated as an unknown one.
    EXPECT_EQ(answer(R"({"tabid":4})")["key"], "unknown.action");

    // An action of the wrong JSON type makes the library throw. The answer then has the key
    // "std::exception", code "0" and no "where". A tabid given as a string fails the same way.
    const Json::Value wrongType = answer(R"({"action":{"a":1}})");
    EXPECT_EQ(wrongType["key"], "std::exception");
    EXPECT_EQ(wrongType["code"], "0");
    EXPECT_FALSE(wrongType.isMember("where"));
    EXPECT_FALSE(wrongType["description"].asString().empty());
    EXPECT_EQ(answer(R"({"action":"is_installed_test","tabid":"7"})")["key"], "std::exception");
    // A top-level array parses, but looking a member up in it is a library failure.
    const Json::Value array = answer(R"([{"action":"is_installed_test"}])");
    EXPECT_EQ(array["key"], "std::exception");
    EXPECT_EQ(array["code"], "0");
    EXPECT_EQ(array["tabid"], 0);
}

TEST(Dispatch, FirstContainedNameWins)
{
    RequestHandler handler;
    // An action that contains a known name is answered by that name's handler, and the action is
    // echoed as sent.
    const Json::Value version = handler.processRequest(R"({"action":"my_is_installed_test_x","tabid":2})", "id_unknown");
    EXPECT_EQ(RequestHandler::toCompactJson(version),
              R"({"action":"my_is_installed_test_x","os":"Linux","tabid":2,"version":"2.10.0"})");

    // The export comes before the reader list (its store, in a private data root, has no such
    // certificate); "sign" inside a longer word is a sign request.
    const Qeth::Test::TempDirectory root;
    // This environment variable points the certificate store at an empty private root for this
    // scope. The function in each error's "where" shows which handler ran.
    const Qeth::Test::ScopedEnvironment dataRoot("QETH_PLATFORM_ROOT", root.path().c_str());
    const std::pair<std::string, std::string> cases[] = {
        {R"({"action":"export_certificate+list_readers","certId":"00","password":""})",
         "Qeth::X509::Store::exportCertificate"},
        {R"({"action":"designer","hashAlgorithm":"sha1","data":[{"values":["AB"]}],"keyInfo":{"id":""}})",
         "Qeth::Extension::RequestHandler::sign"},
    };
    for (const auto& [request, function] : cases) {
        RequestHandler other;
        const Json::Value answer = other.processRequest(request, "id_unknown");
        EXPECT_EQ(answer["where"]["function"], function) << request;
    }
    RequestHandler readers;
    // The reader list is answered under its own action name.
    EXPECT_EQ(readers.processRequest(R"({"action":"list_readers"})", "id_unknown")["action"], "marvoset_list_readers");
}

TEST(Dispatch, ActionsAfterTheAnswerRunOnlyOnceASuccessfulAnswerIsDelivered)
{
    int runs = 0;
    RequestHandler answered;
    answered.processRequest(R"({"action":"is_installed_test"})", "id_unknown");
    // Actions registered after a successful answer run on the first answerDelivered call. A second
    // call runs nothing.
    answered.afterAnswer([&runs] { ++runs; });
    answered.answerDelivered();
    answered.answerDelivered();
    EXPECT_EQ(runs, 1);

    // A request that ends in an error answer delivers nothing those actions would confirm.
    RequestHandler failed;
    // Registered before a request that ends in an error. The error answer drops it, so delivery
    // runs nothing.
    failed.afterAnswer([&runs] { ++runs; });
    failed.processRequest(R"({"action":"nothing"})", "id_unknown");
    failed.answerDelivered();
    EXPECT_EQ(runs, 1);
}

TEST(Dispatch, FailedRequestIsLoggedWithItsPasswordMasked)
{
    Qeth::Test::LogCapture capture;
    RequestHandler handler;
    const std::string request = R"({"action":"nothing","password":"s3cret"})";
    const Json::Value answer = handler.processRequest(request, "origin-x");
    const auto messages = capture.messages();
    // The six messages are: the origin, the action, the raised exception, then the request with
    // its password masked, the exception's description and the full response.
    ASSERT_EQ(messages.size(), 6u);
    const std::string p = "Qeth::Extension::RequestHandler::processRequest:";
    EXPECT_EQ(messages[0], p + "940: Request from origin-x");
    EXPECT_EQ(messages[1], p + "961: Action = nothing");
    EXPECT_EQ(messages[2].rfind(p + "996: EXCEPTION: ", 0), 0u);
    EXPECT_EQ(messages[3], p + "946: REQUEST: {\"action\":\"nothing\",\"password\":\"********\"}");
    EXPECT_EQ(messages[4], p + "947: Exception: Requisição incorreta, a ação especificada é desconhecida.");
    EXPECT_EQ(messages[5], p + "949: RESPONSE: " + RequestHandler::toCompactJson(answer));

    // A long request is cut after its passwords were masked: the password standing across the
    // bound of the log's lines leaves no piece behind.
    const std::size_t bound = Qeth::Extension::Logger::maxMessageBytes;
    // Worked offset: head is bound-19 bytes, so with the 9-byte "REQUEST: " the password value
    // starts 10 bytes before the bound. The 41-byte secret would straddle it, while the 8 stars
    // fit.
    const std::string head = R"({"action":"nothing","pad":")" + std::string(bound - 60, 'a') + R"(","password":")";
    const std::string masked = head.substr(0, head.size() - 1) + R"("********","tail":")" + std::string(bound, 'z') + R"("})";
    Qeth::Test::LogCapture cut;
    RequestHandler().processRequest(head + R"(SECRET-SECRET-SECRET-SECRET-SECRET-SECRET","tail":")" + std::string(bound, 'z') + R"("})", "o");
    const std::string message = "REQUEST: " + masked;
    EXPECT_EQ(cut.messages()[3], p + "946: " + message.substr(0, bound) + "\xE2\x80\xA6[cut: " +
                                     std::to_string(message.size()) + " bytes]");
    // No fragment of the secret is left in any message.
    for (const std::string& line : cut.messages()) EXPECT_EQ(line.find("SEC"), std::string::npos);

    Qeth::Test::LogCapture plain;
    // A non-string action takes the generic exception path, so no action is logged and the
    // request, exception and response come one place earlier, from other locations.
    handler.processRequest(R"({"action":[1]})", "o");
    EXPECT_EQ(plain.messages()[1].rfind(p + "952: REQUEST: ", 0), 0u);
    EXPECT_EQ(plain.messages()[2].rfind(p + "953: Exception: ", 0), 0u);
    EXPECT_EQ(plain.messages()[3].rfind(p + "955: RESPONSE: ", 0), 0u);
}

TEST(Dispatch, SharedCodesKeepTheirKeys)
{
    RequestHandler handler;
    const Qeth::Base::ErrorLocation where("X.cpp", "F", 1);
    // Two errors share code -106 but keep their own keys and descriptions, so the key is not
    // looked up from the code.
    const Json::Value imported = handler.buildErrorResponse(
        ExtensionException(where, Errors::IMPORT_CERTIFICATE_ALREADY_IMPORTED, ""));
    const Json::Value device =
        handler.buildErrorResponse(ExtensionException(where, Errors::IMPORT_CERTIFICATE_DEVICE_FAIL, ""));
    EXPECT_EQ(imported["code"], "-106");
    EXPECT_EQ(device["code"], "-106");
    EXPECT_EQ(imported["key"], "import.certificate.already.imported");
    EXPECT_EQ(device["key"], "import.certificate.device.fail");
    EXPECT_EQ(device["description"],
              "Nâo foi possível importar o certificado para o dispositivo criptográfico (Token/Smart Card).");
    // Non-empty extra text is sent as extraInfo next to the fixed description.
    const Json::Value notExpected =
        handler.buildErrorResponse(ExtensionException(where, Errors::EXTENSION_NOT_EXPECTED, "x"));
    EXPECT_EQ(notExpected["description"], "Erro não esperado");
    EXPECT_EQ(notExpected["extraInfo"], "x");
}
