/*
 * Tests the UtilCrypt wrapper over CryptoAPI and CNG against real Windows providers, checking its
 * hashes and signatures against OpenSSL digests and RSA verification with the public key exported
 * from the same provider. Helpers issue certificates from one shared self-signed issuer and bind
 * them in the current user's MY store to a key container through CRYPT_KEY_PROV_INFO;
 * getKeyProvider then follows that binding back to the key. Failure paths use Scoped fault
 * injection on named API calls, where the skip count picks which call of that name fails, and
 * expectRaise checks key, code, file, function and raise site. The CNG binding test must run first
 * because the singleton it exercises lasts for the whole process.
 */
#include "X509Fixture.h"

#include "base/UtilConversor.h"
#include "x509/StoreFactory.h"
#include "x509/UtilConversor.h"
#include "x509/UtilCrypt.h"
#include "x509/X509Messages.h"

#include <openssl/x509.h>

namespace {

using namespace Qeth;
using namespace Qeth::Test;
using Platform::FaultInjection::Scoped;
using X509::HCryptProvPtr;
using X509::StoreFactory;
using X509::StoreLocation;
using X509::StoreName;
using X509::UtilCrypt;
namespace Messages = X509::Messages;

// File name that every UtilCrypt raise is expected to report; raises from UtilConversor report
// their own file name instead.
const std::string utilCrypt = "UtilCrypt.cpp";

// "Issuer", the issuer of the certificates below.
const Issued& issuer()
{
    // A function-local static, so the issuer's RSA key and self-signed certificate are made once
    // per process on first use and shared by every certificate issued below, and key generation is
    // not repeated per test.
    static const Issued certificate = TestPki::selfSigned(x509Spec("Issuer", true), TestPki::newRsaKey());
    return certificate;
}

// A certificate for the public key, issued by "Issuer".
Bytes certificateFor(const KeyPtr& key, const std::string& name) { return TestPki::issue(x509Spec(name), issuer(), key).der(); }

// The test's hash type index is mapped to an OpenSSL algorithm by hashAlgorithm, giving the
// reference digest that UtilCrypt's results must equal.
Bytes digest(const Bytes& data, int hashType) { return digestOf(hashAlgorithm(hashType), data); }

// True when signature (most significant byte first) is the RSA PKCS#1 v1.5 signature of the digest.
bool verifyDigestSignature(const KeyPtr& key, const Bytes& digestValue, int hashType, const Bytes& signature)
{
    // OpenSSL verifies with the exported public key, independently of the provider that signed, so
    // a byte-order or padding mismatch in UtilCrypt's output makes this false.
    return verifyRsaDigest(key.get(), hashAlgorithm(hashType), digestValue, signature);
}

// A certificate in the user's "MY" store bound by CERT_KEY_PROV_INFO to a key.
std::shared_ptr<X509::CertificateIcpBrasil> bindInMy(const std::vector<unsigned char>& der, const std::wstring& container,
                                                     const std::wstring& provider, DWORD providerType, DWORD keySpec)
{
    // Local copies because CRYPT_KEY_PROV_INFO holds non-const wide-string pointers; they stay
    // alive until this function returns, which covers addWithKeyProvInfo.
    std::wstring c = container, p = provider;
    // An empty provider name becomes a null pwszProvName, which CryptoAPI takes as the default
    // provider of the given type; flags and the parameter count and list are zero.
    CRYPT_KEY_PROV_INFO info{c.data(), p.empty() ? nullptr : p.data(), providerType, 0, 0, nullptr, keySpec};
    auto my = StoreFactory::from(StoreName::MY, StoreLocation::CURRENT_USER);
    my->addWithKeyProvInfo(certificateOf(der), info);
    // Read back through a new store handle by thumbprint, so callers get the certificate as MY
    // holds it, with the key binding attached.
    return StoreFactory::from(StoreName::MY, StoreLocation::CURRENT_USER)->getCertificateByCertId(thumbprintOf(der));
}

// Adds two key factories to X509Fixture: a CryptoAPI container key, and a CNG persisted key with a
// certificate bound to it in MY.
class UtilCryptTest : public X509Fixture {
protected:
    // A new 2048-bit key in a container of the AES provider, used as keySpec.
    HCryptProvPtr newContainerKey(const std::string& container, DWORD keySpec = AT_KEYEXCHANGE)
    {
        // CRYPT_NEWKEYSET creates the named container; the flag is cast because
        // cryptAcquireContext takes its flags as int.
        auto provider = UtilCrypt::cryptAcquireContext(container.c_str(), MS_ENH_RSA_AES_PROV, PROV_RSA_AES,
                                                       static_cast<int>(CRYPT_NEWKEYSET));
        // The key spec is set on the handle before genKey, the same order the GenKey test uses;
        // AT_SIGNATURE is passed in for the signing tests.
        provider->setKeySpec(keySpec);
        // 2048 is the length the GenKey test shows being accepted; 1536 and 2047 are both refused,
        // so changing this value breaks every test that uses this helper.
        UtilCrypt::genKey(provider, 2048, 0);
        return provider;
    }

    // A key of the CNG software key storage provider and a certificate bound to it in "MY".
    std::shared_ptr<X509::CertificateIcpBrasil> newCngCertificate(const std::wstring& name, KeyPtr& publicKey)
    {
        // Zeroed so the handles stay defined if a call fails; EXPECT_EQ, unlike ASSERT_EQ, lets
        // the helper carry on and return a value.
        NCRYPT_PROV_HANDLE storage = 0;
        NCRYPT_KEY_HANDLE key = 0;
        EXPECT_EQ(NCryptOpenStorageProvider(&storage, MS_KEY_STORAGE_PROVIDER, 0), 0);
        // A persisted key of the software key storage provider under `name`, so the certificate
        // binding can name it later; with flags 0, creating a key whose name already exists fails.
        EXPECT_EQ(NCryptCreatePersistedKey(storage, &key, BCRYPT_RSA_ALGORITHM, name.c_str(), 0, 0), 0);
        DWORD bits = 2048;
        // The length must be set between create and finalize; 4 is the size of the DWORD.
        EXPECT_EQ(NCryptSetProperty(key, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<BYTE*>(&bits), 4, 0), 0);
        EXPECT_EQ(NCryptFinalizeKey(key, 0), 0);
        // CERT_NCRYPT_KEY_SPEC marks the wrapped handle as a CNG key, the spec that getKeyProvider
        // is expected to report for such keys in the CNG signature test.
        auto handle = std::make_shared<X509::UtilCryptHCryptProv>(key, CERT_NCRYPT_KEY_SPEC, true);
        // The exported DER public key is parsed by OpenSSL and passed out through publicKey for
        // later verification.
        publicKey = publicKeyFromDer(bytesOf(UtilCrypt::getPublicKey(handle)));
        NCryptFreeObject(storage);
        // A CNG key is named in CRYPT_KEY_PROV_INFO by its key name and storage provider, with
        // provider type 0 and key spec 0.
        return bindInMy(certificateFor(publicKey, "CNG holder"), name, MS_KEY_STORAGE_PROVIDER, 0, 0);
    }
};

// First in this file: the CNG binding is process-wide, and a failed binding must leave none.
TEST_F(UtilCryptTest, CngBindingFailsUntilTheLibraryLoads)
{
    // Both forced failures must raise from the singleton's constructor, where the library and its
    // exports are loaded.
    const std::string function = "Qeth::X509::CNG_HandlerSingleton::CNG_HandlerSingleton";
    {
        // With the library load failing, getInstance must throw and keep no instance; otherwise
        // the successful call at the end would return a half-built binding.
        const Scoped fault("LoadLibraryA", ERROR_MOD_NOT_FOUND);
        expectRaise([] { X509::CNG_HandlerSingleton::getInstance(); },
                    {Messages::CSP_CNG_NOT_SUPPORTED, -30002, utilCrypt, function, 149});
    }
    {
        const Scoped fault("GetProcAddress", ERROR_PROC_NOT_FOUND, 1);  // the second export is missing
        expectRaise([] { X509::CNG_HandlerSingleton::getInstance(); },
                    {Messages::CSP_CNG_NOT_SUPPORTED, -30002, utilCrypt, function, 156});
    }
    // Only after both failures does a plain call succeed, showing no failed attempt was cached;
    // the module and two resolved exports must then be set.
    const auto& cng = X509::CNG_HandlerSingleton::getInstance();
    EXPECT_NE(cng.ncryptModule, nullptr);
    EXPECT_NE(cng.pNCryptSignHash, nullptr);
    EXPECT_NE(cng.pNCryptFreeObject, nullptr);
}

TEST_F(UtilCryptTest, AcquireContext)
{
    const std::string function = "Qeth::X509::UtilCrypt::cryptAcquireContext";
    // A named container that does not exist is not retried.
    expectRaise([] { UtilCrypt::cryptAcquireContext("missing", MS_ENH_RSA_AES_PROV, PROV_RSA_AES, 0); },
                {Messages::ACCESS_CRYPTOGRAPHIC_SERVICE, -10203, utilCrypt, function, 177});
    // Without a container, a missing default key set falls back to a verification context.
    const auto provider = UtilCrypt::cryptAcquireContext(nullptr, MS_ENH_RSA_AES_PROV, PROV_RSA_AES, 0);
    // The verification context has a handle, no key spec (0), and must be freed by its owner.
    EXPECT_NE(provider->getHandle(), 0u);
    EXPECT_EQ(provider->getKeySpec(), 0u);
    EXPECT_TRUE(provider->getCallerMustFree());
    {
        const Scoped fault("CryptAcquireContextA", NTE_BAD_KEYSET, 1);  // the retry fails too
        // A null provider name selects the type's default provider; with the retry also failing,
        // the error is the same one a missing named container gives.
        expectRaise([] { UtilCrypt::cryptAcquireContext(nullptr, nullptr, PROV_RSA_AES, 0); },
                    {Messages::ACCESS_CRYPTOGRAPHIC_SERVICE, -10203, utilCrypt, function, 177});
    }
    // Deleting a key set is never retried: the missing default container stays an error.
    expectRaise([] { UtilCrypt::cryptAcquireContext(nullptr, nullptr, PROV_RSA_AES, static_cast<int>(CRYPT_DELETEKEYSET)); },
                {Messages::ACCESS_CRYPTOGRAPHIC_SERVICE, -10203, utilCrypt, function, 177});
    // A zero handle is refused when the wrapper is constructed, through isHCryptProvValid.
    expectRaise([] { X509::UtilCryptHCryptProv(0, 0, true); },
                {Messages::CRYPT_CRYPTOGRAPHIC_SERVICE_PROVIDER_NULL, -10202, utilCrypt,
                 "Qeth::X509::UtilCryptHCryptProv::isHCryptProvValid", 126});
}

TEST_F(UtilCryptTest, HashesLikeOpenSsl)
{
    const std::vector<unsigned char> data{'a', 'b', 'c'};
    // Types 0 to 3 form the hash table; each digest of "abc" must equal OpenSSL's for the same
    // algorithm.
    for (int hashType = 0; hashType < 4; ++hashType)
        EXPECT_EQ(bytesOf(UtilCrypt::hashWithDefaultProvider(buffer(data), hashType)), digest(data, hashType))
            << hashType;

    const std::string function = "Qeth::X509::UtilCrypt::hashData";
    // Empty input is refused before any provider call.
    expectRaise([] { UtilCrypt::hashWithDefaultProvider(Base::ByteBuffer(), 0); },
                {Messages::FILE_DATA_NULL, -10304, utilCrypt, function, 334});
    // 4 and -1 sit just outside the table on either side and are refused as a hash computing
    // error.
    for (int hashType : {4, -1})
        expectRaise([&] { UtilCrypt::hashWithDefaultProvider(buffer(data), hashType); },
                    {Messages::CRYPT_HASH_COMPUTING, -10206, utilCrypt, function, 336});
    {
        // A failing hash creation raises from its own site, distinct from the shared site used
        // once the hash object exists.
        const Scoped fault("CryptCreateHash", NTE_NO_MEMORY);
        expectRaise([&] { UtilCrypt::hashWithDefaultProvider(buffer(data), 0); },
                    {Messages::CRYPT_HASH_COMPUTING, -10206, utilCrypt, function, 340});
    }
    // Failures once the hash object exists are raised afresh from one place.
    for (const char* call : {"CryptHashData", "CryptGetHashParam"}) {
        const Scoped fault(call, NTE_BAD_HASH);
        // Hash type 1, a valid type, so the raise comes only from the faulted call.
        expectRaise([&] { UtilCrypt::hashWithDefaultProvider(buffer(data), 1); },
                    {Messages::CRYPT_HASH_COMPUTING, -10206, utilCrypt, function, 353});
    }
}

TEST_F(UtilCryptTest, GenKeyChecksLengthFirstAndMapsFailures)
{
    // A new container named "genkey", separate from those of the other tests.
    const auto provider = UtilCrypt::cryptAcquireContext("genkey", MS_ENH_RSA_AES_PROV, PROV_RSA_AES,
                                                         static_cast<int>(CRYPT_NEWKEYSET));
    provider->setKeySpec(AT_SIGNATURE);
    const std::string function = "Qeth::X509::UtilCrypt::genKey";
    {
        // Any call of CryptGenKey would fail otherwise: the length is refused before it.
        const Scoped fault("CryptGenKey", NTE_FAIL);
        // Every listed length is below 2048, down to zero and negative and including 2047, one bit
        // short; all raise the length error although CryptGenKey is faulted, which shows the check
        // runs before it.
        for (int bits : {1536, 1023, 512, 0, -1024, 2047})
            expectRaise([&] { UtilCrypt::genKey(provider, bits, 0); },
                        {Messages::CRYPT_GENKEYLENGTH, -10231, utilCrypt, function, 262});
        // 2048 passes the length check and reaches the faulted CryptGenKey, whose generic failure
        // maps to the key-pair error.
        expectRaise([&] { UtilCrypt::genKey(provider, 2048, 0); },
                    {Messages::CRYPT_GENKEYPAIR, -10230, utilCrypt, function, 275});
    }
    {
        // A full token storage maps to the device-out-of-memory error instead of the generic one.
        const Scoped fault("CryptGenKey", NTE_TOKEN_KEYSET_STORAGE_FULL);
        expectRaise([&] { UtilCrypt::genKey(provider, 2048, 2); },
                    {Messages::DISPOSITIVO_SEM_MEMORIA, -50055, utilCrypt, function, 274});
    }
    // Without a fault the same call succeeds and returns a key handle.
    EXPECT_NE(UtilCrypt::genKey(provider, 2048, 2)->getHandle(), 0u);
    const KeyPtr key = publicKeyFromDer(bytesOf(UtilCrypt::getPublicKey(provider)));
    // The exported key must have the requested 2048 bits and be RSA.
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
}

TEST_F(UtilCryptTest, PublicKeyAndEncodingFailures)
{
    const auto provider = newContainerKey("public");
    {
        // Fails the first export call; the next block, with skip 1, fails the second call, and
        // each raises from its own site.
        const Scoped fault("CryptExportPublicKeyInfoEx", NTE_BAD_KEY);
        expectRaise([&] { UtilCrypt::getPublicKey(provider); },
                    {Messages::CRYPT_RETRIEVE_PUBLIC_KEY, -10215, utilCrypt, "Qeth::X509::UtilCrypt::getPublicKey", 286});
    }
    {
        const Scoped fault("CryptExportPublicKeyInfoEx", NTE_BAD_KEY, 1);
        expectRaise([&] { UtilCrypt::getPublicKey(provider); },
                    {Messages::CRYPT_RETRIEVE_PUBLIC_KEY, -10215, utilCrypt, "Qeth::X509::UtilCrypt::getPublicKey", 292});
    }
    const std::string encode = "Qeth::X509::UtilCrypt::cryptEncodeObjectEx";
    // A null structure is refused before encoding.
    expectRaise([] { UtilCrypt::cryptEncodeObjectEx(nullptr, X509_PUBLIC_KEY_INFO); },
                {Messages::FILE_DATA_NULL, -10304, utilCrypt, encode, 299});
    {
        // getPublicKey encodes the exported key with cryptEncodeObjectEx, so this failure is
        // reported under the encoder's name; skip 1 below fails the encoder's second call instead.
        const Scoped fault("CryptEncodeObjectEx", CRYPT_E_BAD_ENCODE);
        expectRaise([&] { UtilCrypt::getPublicKey(provider); },
                    {Messages::CRYPT_ENCODE_OBJECT, -10298, utilCrypt, encode, 303});
    }
    {
        const Scoped fault("CryptEncodeObjectEx", CRYPT_E_BAD_ENCODE, 1);
        expectRaise([&] { UtilCrypt::getPublicKey(provider); },
                    {Messages::CRYPT_ENCODE_OBJECT, -10298, utilCrypt, encode, 307});
    }
}

TEST_F(UtilCryptTest, TextConversions)
{
    using X509::UtilConversor;
    // 0x0A and 0xFF become upper-case "0AFF"; lower-case "0aff" is accepted on the way back.
    const unsigned char bytes[] = {0x0A, 0xFF};
    EXPECT_EQ(UtilConversor::binaryToHex(Base::ByteBuffer(bytes, 2)), "0AFF");
    // Empty input gives an empty string here, whereas hexToBinary raises on empty input.
    EXPECT_EQ(UtilConversor::binaryToHex(Base::ByteBuffer()), "");
    EXPECT_EQ(bytesOf(UtilConversor::hexToBinary(Base::ByteBuffer(std::string("0aff")))),
              (std::vector<unsigned char>{0x0A, 0xFF}));

    const auto der = certificateFor(issuer().key, "Armoured");
    const std::string base64 = Base::UtilConversor::binToBase64(buffer(der));
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    // The PEM body is wrapped at 64 characters between the header and footer; bare base64 and this
    // armoured form must both decode to the same DER.
    for (std::size_t i = 0; i < base64.size(); i += 64) pem += base64.substr(i, 64) + "\n";
    pem += "-----END CERTIFICATE-----\n";
    for (const std::string& text : {base64, pem})
        EXPECT_EQ(bytesOf(UtilConversor::base64WithOrWithoutX509CertificateHeaderToBinary(Base::ByteBuffer(text))), der);

    const std::string convert = "Qeth::X509::UtilCrypt::cryptStringToBinary";
    // Empty input is refused in UtilConversor itself, while hexToBinary hands empty input on to
    // cryptStringToBinary, which raises from UtilCrypt.
    expectRaise([] { UtilConversor::base64WithOrWithoutX509CertificateHeaderToBinary(Base::ByteBuffer()); },
                {Messages::FILE_DATA_NULL, -10304, "UtilConversor.cpp",
                 "Qeth::X509::UtilConversor::base64WithOrWithoutX509CertificateHeaderToBinary", 13});
    expectRaise([] { UtilConversor::hexToBinary(Base::ByteBuffer()); },
                {Messages::FILE_DATA_NULL, -10304, utilCrypt, convert, 315});
    // A null pointer with length 4 is refused by the null check, not by the length.
    expectRaise([] { UtilCrypt::cryptStringToBinary(nullptr, 4, static_cast<int>(CRYPT_STRING_BASE64_ANY)); },
                {Messages::FILE_DATA_NULL, -10304, utilCrypt, convert, 315});
    // "G" is not a hex digit, so the conversion fails.
    expectRaise([] { UtilConversor::hexToBinary(Base::ByteBuffer(std::string("0G"))); },
                {Messages::FILE_CONVERT, -10307, utilCrypt, convert, 318});
    expectRaise([] { UtilConversor::base64WithOrWithoutX509CertificateHeaderToBinary(Base::ByteBuffer(std::string("@@@@"))); },
                {Messages::FILE_CONVERT, -10307, utilCrypt, convert, 318});
    // Skip 1 lets the first conversion call through and fails the second, which raises from its
    // own site.
    const Scoped fault("CryptStringToBinaryA", ERROR_INVALID_DATA, 1);
    expectRaise([] { UtilConversor::hexToBinary(Base::ByteBuffer(std::string("0AFF"))); },
                {Messages::FILE_CONVERT, -10307, utilCrypt, convert, 321});
}

TEST_F(UtilCryptTest, CryptoApiSignaturesAreMostSignificantByteFirst)
{
    // AT_SIGNATURE, so the key is made for signing.
    const auto provider = newContainerKey("signer", AT_SIGNATURE);
    const KeyPtr key = publicKeyFromDer(bytesOf(UtilCrypt::getPublicKey(provider)));
    const std::vector<unsigned char> data{'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    for (int hashType = 0; hashType < 4; ++hashType) {
        SCOPED_TRACE(hashType);
        const auto hash = digest(data, hashType);
        const auto signature = bytesOf(UtilCrypt::signHash(buffer(hash), hashType, provider));
        // 256 bytes is the size of a 2048-bit RSA modulus.
        EXPECT_EQ(signature.size(), 256u);
        // CryptoAPI returns signatures least significant byte first; OpenSSL only accepts this if
        // signHash reversed it.
        EXPECT_TRUE(verifyDigestSignature(key, hash, hashType, signature));
        // Raw data: hashed first with the same algorithm.
        EXPECT_TRUE(verifyDigestSignature(key, hash, hashType,
                                          bytesOf(UtilCrypt::signData(buffer(data), hashType, provider))));
    }
    // A hash type outside the table selects no algorithm, which the provider refuses.
    expectRaise([&] { UtilCrypt::signHash(buffer(digest(data, 1)), 4, provider); },
                {Messages::ASSINATURA_ASSINA_ERRO_ALGORITMO_HASH_NAO_SUPORTADO, -50047, utilCrypt,
                 "Qeth::X509::UtilCrypt::signHash", 399});
    // A hash shorter or longer than the algorithm's digest is refused before the provider reads it.
    for (const std::size_t length : {std::size_t {5}, std::size_t {33}}) {
        SCOPED_TRACE(length);
        // Filled with 0xAB; the content does not matter because only the length is checked.
        expectRaise([&] { UtilCrypt::signHash(buffer(std::vector<unsigned char>(length, 0xAB)), 1, provider); },
                    {Messages::ASSINATURA_ASSINA_ERRO_PARAMETRO_INVALIDO, -50045, utilCrypt,
                     "Qeth::X509::UtilCrypt::signHash", 404});
    }
}

TEST_F(UtilCryptTest, CngSignaturesThroughTheCertificateKey)
{
    KeyPtr publicKey;
    // The CNG key must be bound in MY, because getKeyProvider finds the key through the
    // certificate.
    const auto certificate = newCngCertificate(L"cng-signer", publicKey);
    // An empty PIN lets the key be acquired as a CNG key, which the key spec reported next
    // confirms.
    const auto provider = UtilCrypt::getKeyProvider(certificate->getCertContext(), "");
    EXPECT_EQ(provider->getKeySpec(), CERT_NCRYPT_KEY_SPEC);
    const std::vector<unsigned char> data{'c', 'n', 'g'};
    for (int hashType = 0; hashType < 4; ++hashType) {
        SCOPED_TRACE(hashType);
        const auto hash = digest(data, hashType);
        const auto signature = bytesOf(UtilCrypt::signHash(buffer(hash), hashType, provider));
        // 2048-bit key, so 256 bytes.
        EXPECT_EQ(signature.size(), 256u);
        EXPECT_TRUE(verifyDigestSignature(publicKey, hash, hashType, signature));
    }
    // With a PIN the key is asked for as a CryptoAPI key only, so a CNG key is not found.
    expectRaise([&] { UtilCrypt::getKeyProvider(certificate->getCertContext(), "1234"); },
                {Messages::CERTIFICATE_FIND_PRIVATE_KEY, -10041, utilCrypt, "Qeth::X509::UtilCrypt::getKeyProvider", 242});
    // Refused before any signing call.
    const Scoped fault("NCryptSignHash", NTE_FAIL);
    // NCryptSignHash would fail if reached, so getting the unsupported-algorithm error shows hash
    // type 4 is refused on the CNG path, at a site apart from the CryptoAPI path.
    expectRaise([&] { UtilCrypt::signHash(buffer(digest(data, 1)), 4, provider); },
                {Messages::ASSINATURA_ASSINA_ERRO_ALGORITMO_HASH_NAO_SUPORTADO, -50047, utilCrypt,
                 "Qeth::X509::UtilCrypt::signHash", 378});
}

TEST_F(UtilCryptTest, SignFailuresMapByPath)
{
    // A status and the error it must map to on the CNG path and on the CryptoAPI path; rows where
    // the two differ show that each path maps statuses by itself.
    struct Row {
        DWORD status;
        const Base::MessagePair& cng;
        int cngCode;
        const Base::MessagePair& cryptoApi;
        int cryptoApiCode;
    };
    // Among the statuses used with both paths, most map alike; the bad-flags row, the last row,
    // and the file-not-found, general-failure and 224 rows differ between the paths.
    const Row rows[] = {
        {ERROR_INVALID_HANDLE, Messages::ASSINATURA_ASSINA_ERRO_CONTEXTO_INVALIDO, -50044,
         Messages::ASSINATURA_ASSINA_ERRO_CONTEXTO_INVALIDO, -50044},
        {ERROR_INVALID_PARAMETER, Messages::ASSINATURA_ASSINA_ERRO_PARAMETRO_INVALIDO, -50045,
         Messages::ASSINATURA_ASSINA_ERRO_PARAMETRO_INVALIDO, -50045},
        {NTE_BAD_FLAGS, Messages::ASSINATURA_ASSINA_ERRO_PARAMETRO_INVALIDO, -50045,
         Messages::ASSINATURA_ASSINA_ERRO_ASSINAR_HASH, -50033},
        {ERROR_MORE_DATA, Messages::ASSINATURA_ASSINA_ERRO_TAMANHO_BUFFER_RESULTADO_ASSINATURA, -50046,
         Messages::ASSINATURA_ASSINA_ERRO_TAMANHO_BUFFER_RESULTADO_ASSINATURA, -50046},
        {NTE_BAD_ALGID, Messages::ASSINATURA_ASSINA_ERRO_ALGORITMO_HASH_NAO_SUPORTADO, -50047,
         Messages::ASSINATURA_ASSINA_ERRO_ALGORITMO_HASH_NAO_SUPORTADO, -50047},
        {NTE_BAD_HASH, Messages::ASSINATURA_ASSINA_ERRO_CONTAINER_DO_HASH_INVALIDO, -50048,
         Messages::ASSINATURA_ASSINA_ERRO_CONTAINER_DO_HASH_INVALIDO, -50048},
        {NTE_BAD_UID, Messages::ASSINATURA_ASSINA_ERRO_CSP_CONTAINER_DO_HASH_NAO_ENCONTRADO, -50049,
         Messages::ASSINATURA_ASSINA_ERRO_CSP_CONTAINER_DO_HASH_NAO_ENCONTRADO, -50049},
        {NTE_NO_KEY, Messages::ASSINATURA_ASSINA_ERRO_CHAVE_PRIVADA_NAO_ENCONTRADA, -50050,
         Messages::ASSINATURA_ASSINA_ERRO_CHAVE_PRIVADA_NAO_ENCONTRADA, -50050},
        {NTE_NO_MEMORY, Messages::ASSINATURA_ASSINA_ERRO_CSP_SEM_MEMORIA, -50051,
         Messages::ASSINATURA_ASSINA_ERRO_CSP_SEM_MEMORIA, -50051},
        {ERROR_CANCELLED, Messages::ASSINATURA_ASSINA_ERRO_OPERACAO_CANCELADA_PELO_USUARIO, -50052,
         Messages::ASSINATURA_ASSINA_ERRO_OPERACAO_CANCELADA_PELO_USUARIO, -50052},
        {NTE_PERM, Messages::ASSINATURA_ASSINA_ERRO_OPERACAO_CANCELADA_PELO_USUARIO, -50052,
         Messages::ASSINATURA_ASSINA_ERRO_OPERACAO_CANCELADA_PELO_USUARIO, -50052},
        {0x8010006E, Messages::ASSINATURA_ASSINA_ERRO_OPERACAO_CANCELADA_PELO_USUARIO, -50052,
         Messages::ASSINATURA_ASSINA_ERRO_OPERACAO_CANCELADA_PELO_USUARIO, -50052},
        {0x8010006C, Messages::ASSINATURA_ASSINA_ERRO_PIN_BLOQUEADO, -50053,
         Messages::ASSINATURA_ASSINA_ERRO_PIN_BLOQUEADO, -50053},
        {NTE_FAIL, Messages::ASSINATURA_ASSINA_ERRO_ERRO_INTERNO, -50054,
         Messages::ASSINATURA_ASSINA_ERRO_ERRO_INTERNO, -50054},
        {ERROR_FILE_NOT_FOUND, Messages::ASSINATURA_ASSINA_ERRO_ASSINAR_HASH, -50033,
         Messages::ASSINATURA_ASSINA_ERRO_MEIO_PROCESSO, -50034},
        {ERROR_GEN_FAILURE, Messages::ASSINATURA_ASSINA_ERRO_ASSINAR_HASH, -50033,
         Messages::ASSINATURA_ASSINA_ERRO_MEIO_PROCESSO, -50034},
        {224, Messages::ASSINATURA_ASSINA_ERRO_ASSINAR_HASH, -50033, Messages::ASSINATURA_ASSINA_ERRO_MEIO_PROCESSO,
         -50034},
        {0x8010000C, Messages::ASSINATURA_ASSINA_ERRO_ASSINAR_HASH, -50033, Messages::SMARTCARD_NOT_CONNECTED, -30054},
        {NTE_BAD_KEYSET, Messages::ASSINATURA_ASSINA_ERRO_ASSINAR_HASH, -50033,
         Messages::ASSINATURA_ASSINA_ERRO_ASSINAR_HASH, -50033},
    };
    KeyPtr publicKey;
    const auto cngCertificate = newCngCertificate(L"cng-failures", publicKey);
    // The providers are made once and reused for every row, since each fault lasts only for its
    // scope.
    const auto cng = UtilCrypt::getKeyProvider(cngCertificate->getCertContext(), "");
    const auto cryptoApi = newContainerKey("capi-failures");
    // Digest of "x" with hash type 1, valid on both paths, so each failure comes from the faulted
    // call alone.
    const auto hash = buffer(digest({'x'}, 1));
    const std::string function = "Qeth::X509::UtilCrypt::signHash";
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.status));
        // The size query fails, or the signing call after it.
        for (unsigned skip : {0u, 1u}) {
            {
                // Skip 0 fails the first NCryptSignHash call (the size query), skip 1 the signing
                // call after it; the sites differ but the mapping is the same.
                const Scoped fault("NCryptSignHash", row.status, skip);
                expectRaise([&] { UtilCrypt::signHash(hash, 1, cng); },
                            {row.cng, row.cngCode, utilCrypt, function, skip == 0 ? 385 : 390});
            }
            {
                // The same two-call split for CryptSignHashA on the CryptoAPI path.
                const Scoped fault("CryptSignHashA", row.status, skip);
                expectRaise([&] { UtilCrypt::signHash(hash, 1, cryptoApi); },
                            {row.cryptoApi, row.cryptoApiCode, utilCrypt, function, skip == 0 ? 408 : 411});
            }
        }
    }
    {
        // The CryptoAPI path first creates a hash object; a bad-algorithm status there raises from
        // the same site as hash type 4.
        const Scoped fault("CryptCreateHash", NTE_BAD_ALGID);
        expectRaise([&] { UtilCrypt::signHash(hash, 1, cryptoApi); },
                    {Messages::ASSINATURA_ASSINA_ERRO_ALGORITMO_HASH_NAO_SUPORTADO, -50047, utilCrypt, function, 399});
    }
    {
        // Any other status from hash creation maps to the general hash error, at the next site.
        const Scoped fault("CryptCreateHash", NTE_BAD_UID);
        expectRaise([&] { UtilCrypt::signHash(hash, 1, cryptoApi); },
                    {Messages::GERAL_ERRO_CALCULAR_HASH, -50030, utilCrypt, function, 401});
    }
    // Putting the digest value into the hash object fails as a hash computing error.
    const Scoped fault("CryptSetHashParam", NTE_BAD_HASH);
    expectRaise([&] { UtilCrypt::signHash(hash, 1, cryptoApi); },
                {Messages::CRYPT_HASH_COMPUTING, -10206, utilCrypt, function, 405});
}

TEST_F(UtilCryptTest, KeyProviderOfACertificate)
{
    // The container name must match the one bound below, because getKeyProvider reaches the key
    // through that binding.
    const auto provider = newContainerKey("with-certificate");
    const KeyPtr key = publicKeyFromDer(bytesOf(UtilCrypt::getPublicKey(provider)));
    // The wide provider name, as CRYPT_KEY_PROV_INFO holds wide strings.
    const auto certificate = bindInMy(certificateFor(key, "Holder"), L"with-certificate",
                                      MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, AT_KEYEXCHANGE);
    const auto context = certificate->getCertContext();
    const auto found = UtilCrypt::getKeyProvider(context, "");
    // The key spec comes back from the binding.
    EXPECT_EQ(found->getKeySpec(), AT_KEYEXCHANGE);
    const auto hash = digest({'k'}, 0);
    // The found provider signs hash type 0 with the container's key, proved by OpenSSL with the
    // exported public key.
    EXPECT_TRUE(verifyDigestSignature(key, hash, 0, bytesOf(UtilCrypt::signHash(buffer(hash), 0, found))));

    const std::string function = "Qeth::X509::UtilCrypt::getKeyProvider";
    // The software provider has no PIN to set.
    expectRaise([&] { UtilCrypt::getKeyProvider(context, "1234"); },
                {Messages::SMARTCARD_PIN_ERROR, -30052, utilCrypt, function, 254});
    // A forced failure of setting the PIN or of acquiring the key, with the error and site it must
    // map to.
    struct PinCase {
        const char* call;
        DWORD error;
        const Base::MessagePair& pair;
        int code, line;
    };
    // Two statuses of setting the PIN, the PIN error and the blocked PIN; then a silent-context
    // status of acquiring the key, meaning a UI would be needed, and a missing key set.
    for (const PinCase& c : {PinCase{"CryptSetProvParam", 0x8010006B, Messages::SMARTCARD_PIN_INVALID, -30051, 250},
                             PinCase{"CryptSetProvParam", 0x8010006C, Messages::ASSINATURA_ASSINA_ERRO_PIN_BLOQUEADO,
                                     -50053, 252},
                             PinCase{"CryptAcquireCertificatePrivateKey", NTE_SILENT_CONTEXT,
                                     Messages::SMARTCARD_PIN_NEED_UI, -30053, 241},
                             PinCase{"CryptAcquireCertificatePrivateKey", NTE_BAD_KEYSET,
                                     Messages::CERTIFICATE_FIND_PRIVATE_KEY, -10041, 242}}) {
        SCOPED_TRACE(c.call + std::to_string(c.error));
        const Scoped fault(c.call, c.error);
        expectRaise([&] { UtilCrypt::getKeyProvider(context, "1234"); }, {c.pair, c.code, utilCrypt, function, c.line});
    }
    // Without a bound key.
    const auto unbound = certificateOf(certificateFor(key, "Unbound"));
    // A certificate with no key binding raises the find-private-key error from a site of its own,
    // apart from the acquire failure.
    expectRaise([&] { UtilCrypt::getKeyProvider(unbound->getCertContext(), ""); },
                {Messages::CERTIFICATE_FIND_PRIVATE_KEY, -10041, utilCrypt, function, 234});
}

TEST_F(UtilCryptTest, MicrosoftSoftwareProvidersOpenAsAes)
{
    struct Case {
        std::wstring provider;
        DWORD type;
        bool rewritten;
    };
    // Only the two Microsoft base and enhanced RSA-full providers must be rewritten; a prefix of a
    // provider name, a vendor name, the smart-card provider, the AES provider and an empty name
    // keep what they had.
    const Case cases[] = {
        {L"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL, true},
        {L"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL, true},
        {L"Microsoft Base Smart Card Crypto Provider", PROV_RSA_FULL, false},
        {L"Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES, false},
        {L"Vendor CSP", PROV_RSA_FULL, false},
        {L"Microsof", PROV_RSA_FULL, false},
        {L"", PROV_RSA_FULL, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider.begin(), c.provider.end()));
        // A distinct subject per case gives every certificate its own thumbprint in MY.
        const auto der = certificateFor(issuer().key, "Provider " + std::to_string(n++));
        const auto certificate = bindInMy(der, L"container", c.provider, c.type, AT_KEYEXCHANGE);
        UtilCrypt::addProvRSAfullToCerContext(certificate->getCertContext());
        const auto info = UtilCrypt::certGetCertificateContextProperty(certificate->getCertContext());
        EXPECT_EQ(info->dwProvType, c.rewritten ? PROV_RSA_AES : c.type);
        // A rewritten binding has its name cleared, so the default AES provider is used; an empty
        // name was null from the start.
        EXPECT_EQ(info->pwszProvName == nullptr, c.rewritten || c.provider.empty());
        EXPECT_EQ(std::wstring(info->pwszContainerName), L"container");
        // The store keeps what it had.
        const auto stored = StoreFactory::from(StoreName::MY, StoreLocation::CURRENT_USER)->getCertificateByCertId(thumbprintOf(der));
        // Read from a fresh lookup in MY: the stored type stays as bound, so the rewrite changes
        // only the context it was given.
        const auto storedInfo = UtilCrypt::certGetCertificateContextProperty(stored->getCertContext());
        EXPECT_EQ(storedInfo->dwProvType, c.type);
    }
}

TEST_F(UtilCryptTest, RsaFullRewriteFailuresCarryTheirCause)
{
    // With no key binding the property read fails, and the rewrite wraps that as the
    // find-private-key error with the read error as its cause.
    const auto unbound = certificateOf(certificateFor(issuer().key, "No key"));
    try {
        UtilCrypt::addProvRSAfullToCerContext(unbound->getCertContext());
        ADD_FAILURE() << "no exception";
    } catch (const Base::QethException& e) {
        EXPECT_EQ(e.getKey(), Messages::CERTIFICATE_FIND_PRIVATE_KEY.key);
        EXPECT_EQ(e.getCode(), -10041);
        EXPECT_EQ(e.getWhere().getFunction(), "Qeth::X509::UtilCrypt::addProvRSAfullToCerContext");
        EXPECT_EQ(e.getWhere().getLine(), 213);
        ASSERT_NE(e.getCause(), nullptr);
        EXPECT_EQ(e.getCause()->getKey(), Messages::CRYPT_CRYPTOGRAPHIC_MESSAGE_GET_PARAM.key);
        EXPECT_EQ(e.getCause()->getCode(), -10204);
        EXPECT_EQ(e.getCause()->getWhere().getLine(), 187);
        // fullDescription appends the cause's message after " --> ".
        EXPECT_NE(e.fullDescription().find(" --> " + Messages::CRYPT_CRYPTOGRAPHIC_MESSAGE_GET_PARAM.message), std::string::npos);
    }
    const auto bound = bindInMy(certificateFor(issuer().key, "Full"), L"c", L"Microsoft Strong Cryptographic Provider",
                                PROV_RSA_FULL, AT_SIGNATURE);
    // The property read succeeds here, so it is the denied write that fails, under the same outer
    // error and with the write failure as the cause.
    const Scoped fault("CertSetCertificateContextProperty", ERROR_ACCESS_DENIED);
    try {
        UtilCrypt::addProvRSAfullToCerContext(bound->getCertContext());
        ADD_FAILURE() << "no exception";
    } catch (const Base::QethException& e) {
        EXPECT_EQ(e.getKey(), Messages::CERTIFICATE_FIND_PRIVATE_KEY.key);
        ASSERT_NE(e.getCause(), nullptr);
        EXPECT_EQ(e.getCause()->getKey(), Messages::CERTIFICATE_ADD_CONTEXT_RSA_FULL.key);
        EXPECT_EQ(e.getCause()->getCode(), -10042);
        EXPECT_EQ(e.getCause()->getWhere().getLine(), 209);
    }
}

}  // namespace
