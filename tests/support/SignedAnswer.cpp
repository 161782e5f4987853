/*
 * Runs the built host on one framed request and keeps the answer's exact JSON text beside its
 * parsed value. It then checks a signed answer: the literal "content" object is cut from that
 * text, hashed with SHA-256, and verified against the base64 "securityToken" with an RSA PEM key,
 * so the bytes checked are the bytes the host wrote.
 */
#include "tests/support/SignedAnswer.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sstream>

namespace Qeth::Test {

Answer ask(const HostRunner& host, const std::string& request, const std::vector<std::string>& environment)
{
    Answer answer;
    const auto run = host.run(Qeth::Tools::frame(request), "id_unknown", environment);
    answer.exitCode = run.exitCode;
    // A broken frame is a non-fatal failure; the answer still comes back with its exit code, but
    // with no parsed value.
    if (!Qeth::Tools::unframe(run.output, answer.text)) {
        ADD_FAILURE() << "not one whole frame: " << run.output.size() << " bytes";
        return answer;
    }
    std::string errors;
    std::istringstream in(answer.text);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &answer.value, &errors)) << errors;
    return answer;
}

namespace {
// The text of the top-level "content" object as it stands in the answer: from its "{" to the
// matching "}" (members beside it, such as "isFingerOff", are not part of it).
std::string contentText(const std::string& answer)
{
    const std::string head = "\"content\":{";
    const std::size_t start = answer.find(head);
    if (start == std::string::npos) return "";
    int depth = 0;
    bool inText = false;
    // Scanning starts on the opening brace itself, so depth is 1 after it and the matching "}"
    // brings it back to 0; inside a string, a backslash skips the next character.
    for (std::size_t i = start + head.size() - 1; i < answer.size(); ++i) {
        const char c = answer[i];
        if (inText) {
            if (c == '\\') ++i;
            else if (c == '"') inText = false;
        } else if (c == '"') {
            inText = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            // With head at 0 and the closing brace at 20, this is substr(10, 11), which is the
            // brace at 10 through the one at 20.
            return answer.substr(start + head.size() - 1, i - start - head.size() + 2);
        }
    }
    return "";
}
}  // namespace

void expectVerifiedToken(const Answer& answer, const std::string& publicKeyFile)
{
    const std::string content = contentText(answer.text);
    ASSERT_FALSE(content.empty()) << answer.text.substr(0, 200);
    const std::vector<unsigned char> signature = base64Decode(answer.value["securityToken"].asString());
    ASSERT_FALSE(signature.empty());

    const KeyPtr key = readPublicKeyPem(publicKeyFile);
    ASSERT_NE(key, nullptr) << publicKeyFile;
    EXPECT_TRUE(verifyRsaDigest(key.get(), EVP_sha256(), digestOf(EVP_sha256(), Bytes(content.begin(), content.end())),
                                signature))
        << "the token does not verify over " << content.substr(0, 200);
}

}  // namespace Qeth::Test
