/*
 * Builds a throwaway SoftHSM2 setup inside a TempDirectory: a config whose token directory lies
 * there, SOFTHSM2_CONF pointing at it for the object's life, tokens made with softhsm2-util, and
 * objects written with pkcs11-tool. Each external step goes through run, which sends stderr to a
 * log in the temp folder and throws with that log when the command fails. Keys and certificates
 * are first encoded to DER in a file, which is unlinked after it is written to the token. The slot
 * id is read back from softhsm2-util's listing, matched by label.
 */
#include "SoftHsmToken.h"

#include "FileText.h"

#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace Qeth::Test {

namespace {

// Wraps text in single quotes for the shell; each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's turns into 'it'\''s'.
std::string shellQuoted(const std::string& text)
{
    std::string result = "'";
    for (const char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

void writeBytes(const std::string& path, const unsigned char* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

bool SoftHsmToken::available() { return ::access(modulePath, R_OK) == 0; }

SoftHsmToken::SoftHsmToken(const std::string& label) : tokenLabel(label)
{
    const std::string tokens = temp.path() + "/tokens";
    run("mkdir -p " + shellQuoted(tokens));
    const std::string conf = temp.path() + "/softhsm2.conf";
    std::ofstream(conf) << "directories.tokendir = " << tokens << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    // The old value is saved before it is overwritten so the destructor can restore it; hadConf
    // tells an unset variable from one set to empty text.
    if (const char* old = std::getenv("SOFTHSM2_CONF")) previousConf = old, hadConf = true;
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    addToken(label);

    // "Slot <id>" blocks, each with a "Label:" line: the token's block names its slot.
    const std::string listing = temp.path() + "/slots.txt";
    run("softhsm2-util --show-slots > " + shellQuoted(listing));
    std::istringstream lines(readText(listing));
    std::string line;
    unsigned long current = 0;
    bool found = false;
    while (std::getline(lines, line)) {
        // Each "Slot " header sets current, so a "Label:" line belongs to the nearest header above
        // it; stoul reads the leading decimal digits.
        if (line.rfind("Slot ", 0) == 0) current = std::stoul(line.substr(5));
        const auto at = line.find("Label:");
        if (at == std::string::npos) continue;
        std::string value = line.substr(at + 6);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of(' ') + 1);
        if (value == label) {
            slotId = current;
            found = true;
            break;
        }
    }
    if (!found) throw std::runtime_error("token " + label + " not listed by softhsm2-util");
}

SoftHsmToken::~SoftHsmToken()
{
    if (hadConf) ::setenv("SOFTHSM2_CONF", previousConf.c_str(), 1);
    else ::unsetenv("SOFTHSM2_CONF");
}

void SoftHsmToken::addToken(const std::string& label)
{
    // With --free, softhsm2-util takes a free slot, so each call adds a token rather than
    // replacing one; the shared user PIN is what writeKey logs in with.
    run("softhsm2-util --init-token --free --label " + shellQuoted(label) + " --so-pin 12345678 --pin " + userPin +
        " >/dev/null");
}

void SoftHsmToken::run(const std::string& command) const
{
    const std::string output = temp.path() + "/command.log";
    // Stdin from /dev/null keeps a tool from waiting on a terminal; stdout is left to each
    // command, which adds its own >/dev/null.
    const std::string full = command + " </dev/null 2>" + shellQuoted(output);
    if (std::system(full.c_str()) != 0)
        throw std::runtime_error("failed: " + command + "\n" + readText(output));
}

void SoftHsmToken::writePrivateKey(EVP_PKEY* key, const std::string& idHex, const std::string& objectLabel)
{
    // The unique_ptr frees the PKCS#8 structure on every path, including the throw when encoding
    // fails.
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key),
                                                                                   &PKCS8_PRIV_KEY_INFO_free);
    unsigned char* der = nullptr;
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
    if (length <= 0) throw std::runtime_error("cannot encode the private key");
    writeKey("privkey", std::vector<unsigned char>(der, der + length), idHex, objectLabel);
    OPENSSL_free(der);
}

void SoftHsmToken::writePublicKey(EVP_PKEY* key, const std::string& idHex, const std::string& objectLabel)
{
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) throw std::runtime_error("cannot encode the public key");
    writeKey("pubkey", std::vector<unsigned char>(der, der + length), idHex, objectLabel);
    OPENSSL_free(der);
}

void SoftHsmToken::writeKey(const std::string& type, const std::vector<unsigned char>& der, const std::string& idHex,
                            const std::string& objectLabel)
{
    // One fixed file name is reused for every key, so writes must not overlap; it is removed once
    // pkcs11-tool has read it.
    const std::string file = temp.path() + "/key.der";
    writeBytes(file, der.data(), der.size());
    run(std::string("pkcs11-tool --module ") + modulePath + " --token-label " + shellQuoted(tokenLabel) +
        " --login --pin " + userPin + " --write-object " + shellQuoted(file) + " --type " + type + " --id " +
        shellQuoted(idHex) + " --label " + shellQuoted(objectLabel) + " >/dev/null");
    ::unlink(file.c_str());
}

void SoftHsmToken::writeCertificate(const std::vector<unsigned char>& der, const std::string& idHex,
                                    const std::string& objectLabel)
{
    const std::string file = temp.path() + "/cert.der";
    writeBytes(file, der.data(), der.size());
    std::string command = std::string("pkcs11-tool --module ") + modulePath + " --token-label " +
                          shellQuoted(tokenLabel) + " --login --pin " + userPin + " --write-object " + shellQuoted(file) +
                          " --type cert --label " + shellQuoted(objectLabel);
    // Unlike keys, a certificate may be written without a CKA_ID: an empty idHex leaves --id out.
    if (!idHex.empty()) command += " --id " + shellQuoted(idHex);
    run(command + " >/dev/null");
    ::unlink(file.c_str());
}

}  // namespace Qeth::Test
