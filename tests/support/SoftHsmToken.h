// A real SoftHSM2 token for one test: a private SOFTHSM2_CONF and token directory, one token
// initialised with label, SO PIN 12345678 and user PIN 1234, objects written with pkcs11-tool.
//
//     if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
//     SoftHsmToken token;
//     token.writePrivateKey(key.get(), "01", "signer");
//     token.writeCertificate(issued.der(), "01", "signer");
//     ... load SoftHsmToken::modulePath, use token.slot() ...
//
// The host loads only registered PKCS#11 modules: SoftHSM2's package registers modulePath with a
// p11-kit module file, so it needs no step in the process or through the built host. Other modules
// (the PIN-pad module, copies) are registered with the helpers of ModuleRegistration.h.
#pragma once

#include "TempDirectory.h"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace Qeth::Test {

class SoftHsmToken {
public:
    static constexpr const char* modulePath = "/usr/lib/softhsm/libsofthsm2.so";
    static constexpr const char* userPin = "1234";
    static bool available();

    explicit SoftHsmToken(const std::string& label = "T");
    ~SoftHsmToken();
    SoftHsmToken(const SoftHsmToken&) = delete;
    SoftHsmToken& operator=(const SoftHsmToken&) = delete;

    // The slot id of the token, found by its label.
    unsigned long slot() const { return slotId; }
    const std::string& label() const { return tokenLabel; }
    const std::string& directory() const { return temp.path(); }

    // Initialises another token, with the same PINs, in the same token directory.
    void addToken(const std::string& label);

    // Objects on the token; idHex is the CKA_ID in hexadecimal.
    void writePrivateKey(EVP_PKEY* key, const std::string& idHex, const std::string& objectLabel);
    void writePublicKey(EVP_PKEY* key, const std::string& idHex, const std::string& objectLabel);
    void writeCertificate(const std::vector<unsigned char>& der, const std::string& idHex,
                          const std::string& objectLabel);

private:
    void run(const std::string& command) const;
    // A key object from its DER (PKCS#8 for "privkey", SubjectPublicKeyInfo for "pubkey").
    void writeKey(const std::string& type, const std::vector<unsigned char>& der, const std::string& idHex,
                  const std::string& objectLabel);

    TempDirectory temp;
    std::string tokenLabel;
    std::string previousConf;
    bool hadConf = false;
    unsigned long slotId = 0;
};

}  // namespace Qeth::Test
