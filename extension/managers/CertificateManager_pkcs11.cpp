/*
 * Loads PKCS#11 modules, lists their tokens' end-entity certificates and signs with a token's
 * private key. A manager object is built per call: the constructor stores the configured paths and
 * loadPkcs11Modules expands each through Platform::modulesNamedBy, keeping only modules that load.
 * sign searches the slots of each candidate module for a certificate with the requested id, then
 * logs in on that slot, finds the private key with the same id and signs a digest per input.
 */
#include "extension/managers/CertificateManager_pkcs11.h"

#include "base/UtilConversor.h"
#include "extension/host/ExtensionException.h"

#include <openssl/evp.h>

#include <array>
#include <optional>
#include <set>

namespace Qeth::Extension {

namespace {

// The function name that every error raised in this file reports.
const char* const signFunction = "Qeth::Extension::CertificateManager_pkcs11::sign";

// An inputType of 1 means the inputs are raw data hashed here; any other value means each input
// already is the digest to sign.
constexpr int rawInput = 1;

// The digest engine's name of each hash type (0 SHA-1, 1 SHA-256, 2 SHA-512, 3 MD5).
constexpr std::array<const char*, 4> digestNames = {"SHA1", "SHA256", "SHA512", "MD5"};

// An index outside 0..3 raises UNKNOWN_ALGORITMO_HASH with the number as text, e.g. a hashType of
// 4 raises with "4".
const char* digestName(int hashType)
{
    if (hashType < 0 || hashType >= static_cast<int>(digestNames.size()))
        raise(Errors::UNKNOWN_ALGORITMO_HASH, std::to_string(hashType), signFunction, __LINE__);
    return digestNames[static_cast<std::size_t>(hashType)];
}

// Copies the buffer's bytes into the vector form that the module calls take.
std::vector<unsigned char> bytesOf(const Base::ByteBuffer& buffer)
{
    return std::vector<unsigned char>(buffer.data(), buffer.data() + buffer.size());
}

}  // namespace

// Nothing is loaded here; loadPkcs11Modules must run before modules is read.
CertificateManager_pkcs11::CertificateManager_pkcs11(std::vector<std::string> modulePaths)
    : modulePaths(std::move(modulePaths))
{
}

void CertificateManager_pkcs11::loadPkcs11Modules()
{
    // One module per file: a file that the paths name again, under any name or through p11-kit's
    // proxy, is not loaded again.
    std::set<std::string> files;
    for (const std::string& path : modulePaths) {
        for (const std::string& candidate : Platform::modulesNamedBy(path)) {
            const std::string file = Platform::moduleFile(candidate);
            // The key is the module's file, or the candidate itself when no file is reported; it
            // is recorded before loading, so a file that fails to load is not tried again under
            // another name.
            if (!files.insert(file.empty() ? candidate : file).second) continue;
            auto module = std::make_shared<Pkcs11Module>(candidate);
            if (module->isLoaded()) modules.push_back(std::move(module));
        }
    }
}

std::vector<Certificado> CertificateManager_pkcs11::listCertificates(std::vector<std::string> modulePaths)
{
    // The manager and its modules are released when this call returns.
    CertificateManager_pkcs11 manager(std::move(modulePaths));
    manager.loadPkcs11Modules();
    std::vector<Certificado> certificates;
    for (const auto& module : manager.modules) {
        for (const Pkcs11CertificateObject& object : module->listCertificateObjects()) {
            Certificado certificate(object.value);
            // CA certificates are skipped, so only end-entity certificates are listed.
            if (certificate.isCA()) continue;
            certificate.keyId = Base::UtilConversor::binToHex(Base::ByteBuffer(object.id));
            certificate.modulePath = module->getPath();
            certificates.push_back(std::move(certificate));
        }
    }
    return certificates;
}

void CertificateManager_pkcs11::sign(std::string keyId, std::string modulePath, std::vector<SignatureItem>& entries,
                                     int inputType)
{
    // p11-kit's proxy stands for several modules: the first whose tokens hold a certificate with
    // the id is used. Declared first, so every session below is closed before the module goes.
    std::shared_ptr<Pkcs11Module> module;
    std::optional<CK_SLOT_ID> chosen;
    std::optional<std::vector<unsigned char>> id;
    // Distinguishes no usable module with slots (device not found) from a key that no token holds.
    bool tokens = false;
    for (const std::string& candidate : Platform::modulesNamedBy(modulePath)) {
        // Each candidate replaces the previous module; after the loop, module is the one whose
        // slot was chosen.
        module = std::make_shared<Pkcs11Module>(candidate);
        // A module that did not load is never called into: it answers as a module without tokens.
        if (!module->isLoaded()) continue;
        module->getSlotList();
        if (module->getSlots().empty()) continue;
        tokens = true;
        // The hexadecimal id is decoded once, on the first module that reports slots.
        if (!id) id = bytesOf(Base::UtilConversor::hexToBin(keyId));
        for (const CK_SLOT_ID slot : module->getSlots()) {
            // A blank token holds no certificate.
            if (module->holdsBlankToken(slot)) continue;
            // The probe session closes at the end of each iteration, before the next slot or
            // module.
            const auto probe = module->openReadSession(slot);
            if (module->hasCertificateWithId(*id, probe)) {
                chosen = slot;
                break;
            }
        }
        if (chosen) break;
    }
    if (!tokens) raise(Errors::EXTENSION_CRYPTODEVICE_NOTFOUND, "", signFunction, __LINE__);
    if (!chosen) raise(Errors::CERTIFICATE_FIND_PRIVATE_KEY, "", signFunction, __LINE__);

    const auto session = module->openReadSessionAndLoginOnActiveSlot(*chosen);
    const std::vector<CK_OBJECT_HANDLE> keys = module->findPrivateKeyById(*id, session);
    // A token whose certificate matches the id but that holds no private key with it fails like a
    // missing certificate.
    if (keys.empty()) raise(Errors::CERTIFICATE_FIND_PRIVATE_KEY, "", signFunction, __LINE__);

    for (SignatureItem& entry : entries) {
        entry.signatures.resize(entry.inputs.size());
        // digestName runs for every entry, so an unknown hashType is rejected even when the inputs
        // are already digests.
        const EVP_MD* algorithm = EVP_get_digestbyname(digestName(entry.hashType));
        for (std::size_t i = 0; i < entry.inputs.size(); ++i) {
            const Base::ByteBuffer& input = entry.inputs[i];
            std::vector<unsigned char> digest;
            if (inputType == rawInput) {
                // The buffer is sized for the largest digest, then cut to what EVP_Digest wrote,
                // e.g. 32 bytes for SHA-256.
                digest.resize(EVP_MAX_MD_SIZE);
                unsigned int length = 0;
                if (algorithm == nullptr ||
                    EVP_Digest(input.data(), input.size(), digest.data(), &length, algorithm, nullptr) != 1)
                    raise(Errors::UNKNOWN_ALGORITMO_HASH, digestName(entry.hashType), signFunction, __LINE__);
                digest.resize(length);
            } else {
                digest = bytesOf(input);
            }
            // When several private keys share the id, the first one found signs.
            entry.signatures[i] = Base::ByteBuffer(module->signHash(session->handle, keys.front(), digest));
        }
    }
}

}  // namespace Qeth::Extension
