// The signed result: an answer that carries a content with the signature of its compact text.
#include "extension/host/RequestHandler.h"

#include "base/UtilConversor.h"
#include "extension/inventory/HideKey.h"

#include <openssl/crypto.h>

namespace Qeth::Extension {

Json::Value RequestHandler::buildSignedResponse(const Json::Value& content)
{
    const std::string text = toCompactJson(content);
    Base::ByteBuffer key = responseSigningKey();
    // The key's text is wiped once the signature is made, or failed.
    struct Wipe {
        Base::ByteBuffer& key;
        ~Wipe()
        {
            if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
        }
    } wipe{key};
    const Base::ByteBuffer signature =
        signData(key, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    Json::Value response = buildBaseResponse("");
    response["content"] = content;
    response["securityToken"] = Base::UtilConversor::binToBase64(signature);
    return response;
}

}  // namespace Qeth::Extension
