/*
 * Checks UtilConversor's hex and Base64 encoders and decoders, and the exceptions they raise. The
 * encoders write upper-case hex and standard Base64 with no line breaks; the decoders skip white
 * space and accept some trailing or padded input, as traced below. The failure cases sit in a
 * table of Failure rows, so one loop checks the key, code, raising function, source line, file and
 * message of each.
 */
#include "base/UtilConversor.h"

#include "base/QethException.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using Qeth::Base::ByteBuffer;
using Qeth::Base::QethException;
using Qeth::Base::UtilConversor;

namespace {
// Copies the whole buffer into a string, zero bytes included, so decoded binary can be compared
// with a string built with an explicit length.
std::string textOf(const ByteBuffer& buffer) { return std::string(buffer.data(), buffer.data() + buffer.size()); }

// One expected failure: a label for the trace, the call that must throw, and the key, code,
// function and source line that the exception has to carry.
struct Failure {
    std::string name;
    std::function<void()> call;
    std::string key;
    int code;
    std::string function;
    int line;
};
}  // namespace

TEST(UtilConversor, EncodesHexUpperCaseAndBase64OnOneLine)
{
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(UtilConversor::binToHex(bytes, 3), "00AB7F");
    EXPECT_EQ(UtilConversor::binToBase64(ByteBuffer(std::string("abc"))), "YWJj");
    EXPECT_EQ(UtilConversor::binToBase64(ByteBuffer(std::string("ab"))), "YWI=");
    EXPECT_EQ(UtilConversor::binToBase64(ByteBuffer(std::string("a"))), "YQ==");

    const std::string hundred(100, '\xFB');
    const std::string encoded = UtilConversor::binToBase64(ByteBuffer(hundred));
    // 100 bytes make 34 groups of three, the last holding one byte and two padding characters, so
    // 34 × 4 = 136 characters.
    EXPECT_EQ(encoded.size(), 136u);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_NE(encoded.find('+'), std::string::npos);  // the standard alphabet, not the URL-safe one

    std::string expectedHex;
    for (int i = 0; i < 100; ++i) expectedHex += "FB";
    EXPECT_EQ(UtilConversor::binToHex(ByteBuffer(hundred)), expectedHex);  // no line breaks after 72
}

TEST(UtilConversor, DecodesSkippingWhiteSpace)
{
    EXPECT_EQ(textOf(UtilConversor::hexToBin("00ab7f")), std::string("\x00\xAB\x7F", 3));
    EXPECT_EQ(textOf(UtilConversor::hexToBin("00 AB\r\n\t7f")), std::string("\x00\xAB\x7F", 3));
    EXPECT_EQ(textOf(UtilConversor::base64ToBin("YWJj\nYWJj")), "abcabc");
    EXPECT_EQ(textOf(UtilConversor::base64ToBin("YWI=")), "ab");
    EXPECT_EQ(textOf(UtilConversor::base64ToBin("YQ==")), "a");
    EXPECT_EQ(textOf(UtilConversor::base64ToBin("YWI=YWJj")), "ababc");  // decoding goes on after padding
    EXPECT_EQ(textOf(UtilConversor::base64ToBin("YWJj Y")), "abc");     // a lone last character is passed over
    EXPECT_EQ(textOf(UtilConversor::base64ToBin("YQ=x")), "a");          // padding in the third place: one byte
}

TEST(UtilConversor, FailuresCarryKeyCodeAndLine)
{
    // A real one-byte object, so the length-0 case passes a valid pointer and can fail only
    // because of its length.
    const unsigned char byte = 1;
    // Every empty input gives file.dataNull and every malformed text gives file.convert; the three
    // Base64 format errors (no padding, a character outside the alphabet, two characters left
    // over) share one raise site, and so do both bad hex strings.
    const std::vector<Failure> cases = {
        {"hex of null", [] { UtilConversor::binToHex(nullptr, 3); }, "file.dataNull", -10304,
         "Qeth::Base::UtilConversor::binToHex", 43},
        {"hex of length 0", [&] { UtilConversor::binToHex(&byte, 0); }, "file.dataNull", -10304,
         "Qeth::Base::UtilConversor::binToHex", 43},
        {"hex of empty buffer", [] { UtilConversor::binToHex(ByteBuffer()); }, "file.dataNull", -10304,
         "Qeth::Base::UtilConversor::binToHex", 43},
        {"base64 of empty buffer", [] { UtilConversor::binToBase64(ByteBuffer()); }, "file.dataNull", -10304,
         "Qeth::Base::UtilConversor::binToBase64", 66},
        {"hex from empty text", [] { UtilConversor::hexToBin(""); }, "file.dataNull", -10304,
         "Qeth::Base::UtilConversor::hexToBin", 100},
        {"hex with odd digits", [] { UtilConversor::hexToBin("ABC"); }, "file.convert", -10307,
         "Qeth::Base::UtilConversor::hexToBin", 117},
        {"hex with a G", [] { UtilConversor::hexToBin("0G"); }, "file.convert", -10307,
         "Qeth::Base::UtilConversor::hexToBin", 117},
        {"base64 from empty text", [] { UtilConversor::base64ToBin(""); }, "file.dataNull", -10304,
         "Qeth::Base::UtilConversor::base64ToBin", 130},
        {"base64 unpadded", [] { UtilConversor::base64ToBin("YWI"); }, "file.convert", -10307,
         "Qeth::Base::UtilConversor::base64ToBin", 148},
        {"base64 with an asterisk", [] { UtilConversor::base64ToBin("YW*j"); }, "file.convert", -10307,
         "Qeth::Base::UtilConversor::base64ToBin", 148},
        {"base64 with two characters left", [] { UtilConversor::base64ToBin("YWJjYW"); }, "file.convert", -10307,
         "Qeth::Base::UtilConversor::base64ToBin", 148},
    };
    for (const Failure& failure : cases) {
        SCOPED_TRACE(failure.name);
        try {
            failure.call();
            // ADD_FAILURE rather than FAIL, so a case that does not throw does not stop the rest
            // of the table.
            ADD_FAILURE() << "no exception";
        } catch (const QethException& error) {
            EXPECT_EQ(error.getKey(), failure.key);
            EXPECT_EQ(error.getCode(), failure.code);
            EXPECT_EQ(error.getWhere().getFunction(), failure.function);
            EXPECT_EQ(error.getWhere().getLine(), failure.line);
            EXPECT_EQ(error.getWhere().getFile(), "UtilConversor.cpp");
            EXPECT_EQ(error.getExtra(), "");
            // Each key has one fixed message, and none of these failures adds extra detail.
            EXPECT_STREQ(error.what(), failure.key == "file.dataNull" ? "Arquivo vazio." : "Erro ao converter arquivo.");
        }
    }
}
