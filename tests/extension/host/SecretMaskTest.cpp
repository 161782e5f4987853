#include "extension/host/SecretMask.h"

#include <gtest/gtest.h>

using Qeth::Extension::maskSecrets;
using Qeth::Extension::readRequestJson;

TEST(SecretMask, PlainJsonKeepsItsFormWithEveryPasswordValueMasked)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"({"password":"abc","a":1})", R"({"password":"********","a":1})"},
        {R"({"x":{"password" : "a\"b,}c"},"y":2})", R"({"x":{"password" : "********"},"y":2})"},
        {R"({"password":1234})", R"({"password":"********"})"},
        {R"({"password":{"nested":"s","password":"t"},"n":1})", R"({"password":"********","n":1})"},
        {R"({"p\u0061ssword":"abc"})", R"({"p\u0061ssword":"********"})"},
        {R"([{"password":"abc"},{"b":[{"password":null}]}])", R"([{"password":"********"},{"b":[{"password":"********"}]}])"},
        {"{ \"z\" : 1,\n  \"password\" : \"x\" }", "{ \"z\" : 1,\n  \"password\" : \"********\" }"},
        {R"({"note":"password","passwordHint":"keep","Password":"other"})",
         R"({"note":"password","passwordHint":"keep","Password":"other"})"},
    };
    for (const auto& [request, masked] : cases) EXPECT_EQ(maskSecrets(request), masked) << request;
}

// Comments, repeated members, trailing commas, text after the value and a byte-order mark are
// read by the reader but could hide a secret from a second reading of the text: such a request is
// logged as the reader read it, compact, with the passwords masked.
TEST(SecretMask, EveryOtherSpellingTheReaderAcceptsIsLoggedAsRead)
{
    const std::string exported = R"({"action":"export_certificate","certId":"AA","password":"********"})";
    const std::pair<std::string, std::string> cases[] = {
        {R"({/*"*/"action":"export_certificate","certId":"AA","password":"TopSecret42"})", exported},
        {"{\"action\":\"export_certificate\",\"certId\":\"AA\",// \"\n\"password\":\"TopSecret42\"}", exported},
        {R"({"password":"first", /*"*/ "password":"TopSecret42"})", R"({"password":"********"})"},
        {R"({"password":"TopSecret42","action":"x",})", R"({"action":"x","password":"********"})"},
        {R"({"a":1} {"password":"TopSecret42"})", R"({"a":1})"},
        {"\xEF\xBB\xBF{\"password\":\"TopSecret42\"}", R"({"password":"********"})"},
        // The bytes of its strings as the reader read them, UTF-8 or not.
        {R"({"password":"x",/**/"note":"\udc00)" "\xFF\"}", "{\"note\":\"\xED\xB0\x80\xFF\",\"password\":\"********\"}"},
        // The reader stops at a zero byte; what follows is not read, and not logged either.
        {std::string("{\"a\":1}\0{\"password\":\"TopSecret42\"}", 34), R"({"a":1})"},
    };
    for (const auto& [request, masked] : cases) EXPECT_EQ(maskSecrets(request), masked) << request;
}

TEST(SecretMask, TextTheReaderRefusesIsShownOnlyByItsLength)
{
    EXPECT_EQ(maskSecrets(R"({"password":"TopSecret42)"), "(not JSON: 24 bytes)");
    EXPECT_EQ(maskSecrets(R"({"password":9e99999})"), "(not JSON: 20 bytes)");
    EXPECT_EQ(maskSecrets("\"TopSecret42\""), "(not JSON: 13 bytes)");
    EXPECT_EQ(maskSecrets(""), "(not JSON: 0 bytes)");
    // Deeper than the reader's limit, which it refuses by throwing.
    const std::string deep = R"({"password":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
    EXPECT_EQ(maskSecrets(deep), "(not JSON: 2013 bytes)");
}

TEST(SecretMask, ReaderMessagesNeverQuoteTheText)
{
    Json::Value root;
    std::string errors;
    EXPECT_FALSE(readRequestJson(R"({"password":9e99999})", root, errors));
    EXPECT_EQ(errors, "* Line 1, Column 13\n  '********' is not a number.\n");
    EXPECT_FALSE(readRequestJson(R"({"a":1 "b"})", root, errors));
    EXPECT_EQ(errors, "* Line 1, Column 8\n  Missing ',' or '}' in object declaration\n");
    EXPECT_FALSE(readRequestJson(std::string(1001, '['), root, errors));
    EXPECT_EQ(errors, "Exceeded stackLimit in readValue().");

    EXPECT_TRUE(readRequestJson("{\"a\":1} // comment", root, errors));
    EXPECT_EQ(root["a"].asInt(), 1);
    EXPECT_EQ(errors, "");
}
