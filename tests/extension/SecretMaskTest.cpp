/*
 * Checks that maskSecrets replaces the value of each "password" key, at any depth, with eight
 * asterisks in quotes, leaving all other text as written.
 */
#include "extension/SecretMask.h"

#include <gtest/gtest.h>

using Qeth::Extension::maskSecrets;

TEST(SecretMask, MasksPasswordValuesAtAnyDepth)
{
    // Strings, numbers and objects all mask alike; an escaped key still matches, while longer keys
    // and string values do not.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"password":"abc","a":1})", R"({"password":"********","a":1})"},
        {R"({"x":{"password" : "a\"b,}c"},"y":2})", R"({"x":{"password" : "********"},"y":2})"},
        {R"({"password":1234})", R"({"password":"********"})"},
        {R"({"password":{"nested":"s"},"n":1})", R"({"password":"********","n":1})"},
        {R"({"p\u0061ssword":"abc"})", R"({"p\u0061ssword":"********"})"},
        {R"([{"password":"abc"}])", R"([{"password":"********"}])"},
        {R"({"note":"password","passwordHint":"keep"})", R"({"note":"password","passwordHint":"keep"})"},
        {R"({"password":"unterminated)", R"({"password":"********")"},
        {"", ""},
    };
    for (const auto& [request, masked] : cases) EXPECT_EQ(maskSecrets(request), masked) << request;
}
