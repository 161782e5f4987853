// The smart-card CSP over PKCS#11, function by function, on a SoftHSM2 token.
#include "CardCspFixture.h"

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <algorithm>
#include <sys/stat.h>

namespace Qeth::Test {
namespace {

// SCARD_* codes are declared as signed HRESULT-style values, while GetLastError returns DWORD.
// Casting once here lets every EXPECT_EQ below compare two DWORDs without sign-mismatch warnings.
constexpr DWORD wrongPin = static_cast<DWORD>(SCARD_W_WRONG_CHV);
constexpr DWORD pinBlocked = static_cast<DWORD>(SCARD_W_CHV_BLOCKED);
constexpr DWORD cancelled = static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER);

// Reads a text provider parameter in two calls. The first, with a null buffer, asks only for the
// size; the second fills a string of that size. The result is cut at the first NUL because the
// size counts the terminator. "<failed>" never equals an expected name, so a failing call shows up
// readably in the assertion.
std::string providerText(HCRYPTPROV provider, DWORD param)
{
    DWORD size = 0;
    if (!CryptGetProvParam(provider, param, nullptr, &size, 0)) return "<failed>";
    std::string text(size, '\0');
    if (!CryptGetProvParam(provider, param, reinterpret_cast<BYTE*>(text.data()), &size, 0)) return "<failed>";
    return text.substr(0, text.find('\0'));
}

// Reads a DWORD-sized parameter into a zeroed value. If the call fails, EXPECT_TRUE records it and
// 0 is returned, which then also fails the caller's comparison.
DWORD providerNumber(HCRYPTPROV provider, DWORD param)
{
    std::uint32_t value = 0;
    DWORD size = sizeof value;
    EXPECT_TRUE(CryptGetProvParam(provider, param, reinterpret_cast<BYTE*>(&value), &size, 0));
    return value;
}

// Gets the RSA modulus through OpenSSL's "n" parameter as big-endian bytes via BN_bn2bin, the same
// order in which PKCS#11 keeps CKA_MODULUS. A key without "n" gives an empty result, which cannot
// equal a token modulus.
Bytes modulusOf(EVP_PKEY* key)
{
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(key, "n", &n) != 1) return {};
    Bytes bytes(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, bytes.data());
    BN_free(n);
    return bytes;
}

// CryptoAPI returns signatures least-significant byte first, while OpenSSL expects them
// most-significant first, so the bytes are reversed before verifying. For example, {0x01, 0x02,
// 0x03} becomes {0x03, 0x02, 0x01}. The parameter is taken by value, so the caller's copy keeps
// CryptoAPI order.
Bytes reversed(Bytes bytes)
{
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

TEST_F(CardCspTest, ContainersOpenOnlyOnTheirReaderAndToken)
{
    ASSERT_NO_FATAL_FAILURE(makeKeyPair("present"));
    // Uninitialised slots of the same module give a reader name that exists but holds no usable
    // token. That name drives the SCARD_E_CARD_UNSUPPORTED case.
    const std::vector<std::string> spare = TokenProbe(SoftHsmToken::modulePath, token->slot()).uninitialisedSlotDescriptions();
    ASSERT_FALSE(spare.empty());
    // A module that others could have written: the table names it, yet it is not loaded.
    TempDirectory shared;
    const std::string sharedModule = shared.path() + "/libnotpkcs11.so";
    // The copy lives in a directory made writable by everyone. The table then names a module the
    // layer must decline to load, and it reports NTE_PROV_DLL_NOT_FOUND, the same as for a missing
    // file.
    std::filesystem::copy_file(QETH_TEST_NOT_PKCS11, sharedModule);
    ::chmod(shared.path().c_str(), 0777);
    // Replaces the table written by SetUp. The Mapped entry differs from the modules.map key in
    // letter case and in slash direction, yet it is expected to open. So the map lookup ignores
    // both.
    writeTable("smartcards/csps", std::string(csp) + " = " + SoftHsmToken::modulePath + "\n" +
                                      "Vendor Card CSP = C:\\Windows\\System32\\vendorpkcs11.dll\n" +
                                      "Mapped Card CSP = c:/windows/system32/MAPPEDPKCS11.dll\n" +
                                      "Broken Card CSP = " + root.path() + "/missing-pkcs11.so\n" +
                                      "No Entry Card CSP = " + QETH_TEST_NOT_PKCS11 + "\n" +
                                      "Shared Card CSP = " + sharedModule + "\n");
    // Redirects a Windows-style module path to SoftHSM2's module, which is how the Mapped Card CSP
    // reaches the real token.
    writeTable("modules.map", std::string("C:\\Windows\\System32\\mappedpkcs11.dll = ") + SoftHsmToken::modulePath + "\n");

    struct Case {
        std::string container;
        DWORD flags;
        const char* provider;
        DWORD error;  // 0: opens
    };
    // Container names take the form \\.\reader\keyid; the doubled backslashes are C++ escapes. A
    // name with no key id, or a key id with no reader, both end as NTE_BAD_KEYSET. A CSP absent
    // from the table gives NTE_KEYSET_NOT_DEF.
    const Case cases[] = {
        {container("present"), 0, csp, 0},
        {container("present"), CRYPT_SILENT, csp, 0},  // the public key shows without a login
        {container("present"), 0, "Mapped Card CSP", 0},
        {container("present"), CRYPT_NEWKEYSET, csp, NTE_EXISTS},
        {container("absent"), CRYPT_NEWKEYSET, csp, 0},
        {container("absent"), CRYPT_SILENT, csp, NTE_SILENT_CONTEXT},  // only a login could tell
        {container("absent"), 0, csp, NTE_BAD_KEYSET},
        // Key ids are compared as the bytes given, letter case included.
        {container("PRESENT"), 0, csp, NTE_BAD_KEYSET},
        {"\\\\.\\No Such Reader\\present", 0, csp, static_cast<DWORD>(SCARD_E_UNKNOWN_READER)},
        {"\\\\.\\" + spare.front() + "\\present", 0, csp, static_cast<DWORD>(SCARD_E_CARD_UNSUPPORTED)},
        {"\\\\.\\" + reader + "\\", 0, csp, NTE_BAD_KEYSET},
        {"present", 0, csp, NTE_BAD_KEYSET},
        {"", 0, csp, NTE_BAD_KEYSET},
        {container("present"), CRYPT_DELETEKEYSET, csp, NTE_BAD_FLAGS},
        {container("present"), 0, "Vendor Card CSP", NTE_PROV_DLL_NOT_FOUND},
        {container("present"), 0, "Broken Card CSP", NTE_PROV_DLL_NOT_FOUND},
        {container("present"), 0, "No Entry Card CSP", NTE_PROVIDER_DLL_FAIL},
        {container("present"), 0, "Shared Card CSP", NTE_PROV_DLL_NOT_FOUND},
        {container("present"), 0, "Unknown Card CSP", NTE_KEYSET_NOT_DEF},
    };
    // Each Context is released at the end of its iteration, so no case sees another's handle.
    // GetLastError is read only when the acquire returned 0.
    for (const Case& c : cases) {
        Context provider(acquireContainer(c.container, c.flags, c.provider));
        EXPECT_EQ(provider.handle != 0 ? 0u : GetLastError(), c.error) << c.container << " " << c.provider;
    }
    // A wrong PIN at the prompt that a hidden container needs.
    ::setenv("QETH_TEST_PIN", "9999", 1);
    // Without CRYPT_SILENT, an absent container needs a login to rule out hidden keys. The
    // scripted prompt now answers 9999, so the login is refused with wrongPin.
    Context refused(acquire("absent"));
    EXPECT_EQ(refused.handle != 0 ? 0u : GetLastError(), wrongPin);

    HCRYPTPROV handle = 0;
    // The CSP is of type PROV_RSA_FULL, so asking for PROV_RSA_AES fails. The handle stays 0, so
    // there is nothing to release.
    EXPECT_FALSE(CryptAcquireContextA(&handle, container("present").c_str(), csp, PROV_RSA_AES, 0));
    EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NO_MATCH);
    // A verification context only hashes: nothing is opened.
    Context verify(acquireContainer("", CRYPT_VERIFYCONTEXT, "Broken Card CSP"));
    // Succeeds even though Broken Card CSP's module does not exist. This shows that a verification
    // context with an empty container never loads the module.
    EXPECT_TRUE(verify);
}

TEST_F(CardCspTest, GeneratedKeyPairStaysOnTheTokenWithItsAttributes)
{
    // Used verbatim as the container's key id. The checks below expect it back from PP_CONTAINER
    // and as the CKA_LABEL of both key objects.
    const std::string keyId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    KeyPtr exported;
    {
        // Not silent, so the lookup for an existing hidden key may log in through the scripted
        // prompt.
        Context provider(acquire(keyId, CRYPT_NEWKEYSET));
        ASSERT_TRUE(provider) << std::hex << GetLastError();
        EXPECT_EQ(providerText(provider.handle, PP_NAME), csp);
        EXPECT_EQ(providerText(provider.handle, PP_CONTAINER), keyId);
        EXPECT_EQ(providerText(provider.handle, PP_UNIQUE_CONTAINER), container(keyId));
        // One key pair answers for both key specs; this is why generating an AT_SIGNATURE key
        // further down fails with NTE_EXISTS.
        EXPECT_EQ(providerNumber(provider.handle, PP_KEYSPEC), AT_KEYEXCHANGE | AT_SIGNATURE);
        EXPECT_EQ(providerNumber(provider.handle, PP_IMPTYPE), CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE);
        HCRYPTKEY key = 0;
        EXPECT_FALSE(CryptGetUserKey(provider.handle, AT_KEYEXCHANGE, &key));
        EXPECT_EQ(GetLastError(), NTE_NO_KEY);
        // That single login is reused for everything else in this context, as the later prompts()
        // == 1 confirms.
        EXPECT_EQ(prompts(), 1);  // the login that looked for a hidden key

        // Export and consent flags do not make a card's key exportable.
        ASSERT_TRUE(CryptGenKey(provider.handle, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED, &key))
            << std::hex << GetLastError();
        // CryptGenKey puts the key length in bits in the upper 16 bits of its flags: 1024u << 16
        // is 0x04000000, which KP_KEYLEN reads back as 1024.
        DWORD permissions = 0;
        DWORD size = sizeof permissions;
        EXPECT_TRUE(CryptGetKeyParam(key, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&permissions), &size, 0));
        EXPECT_EQ(permissions & CRYPT_EXPORT, 0u);
        DWORD bits = 0;
        size = sizeof bits;
        EXPECT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0));
        EXPECT_EQ(bits, 1024u);
        CryptDestroyKey(key);
        EXPECT_FALSE(CryptGenKey(provider.handle, AT_SIGNATURE, 1024u << 16, &key));
        EXPECT_EQ(GetLastError(), NTE_EXISTS);
        ASSERT_TRUE(CryptGetUserKey(provider.handle, AT_KEYEXCHANGE, &key));
        CryptDestroyKey(key);
        // Taken while the provider is open; it is compared further down with the modulus stored on
        // the token.
        exported = exportedPublicKey(provider.handle, AT_KEYEXCHANGE);
        ASSERT_NE(exported, nullptr);
        EXPECT_EQ(prompts(), 1);
    }

    // Opened only after the provider scope has ended, and with the user PIN, so that private
    // objects are visible.
    TokenProbe probe(SoftHsmToken::modulePath, token->slot(), SoftHsmToken::userPin);
    // Per its failure message, false would mean the layer kept the module initialised after its
    // last context was gone.
    EXPECT_TRUE(probe.initialisedHere()) << "the layer left the module initialised";
    // Exactly one private and one public object must exist for the key id; no duplicates may come
    // from the generation.
    const auto privateKeys = probe.find(CKO_PRIVATE_KEY, keyId);
    const auto publicKeys = probe.find(CKO_PUBLIC_KEY, keyId);
    ASSERT_EQ(privateKeys.size(), 1u);
    ASSERT_EQ(publicKeys.size(), 1u);
    const CK_OBJECT_HANDLE privateKey = privateKeys.front();
    const CK_OBJECT_HANDLE publicKey = publicKeys.front();
    EXPECT_EQ(probe.text(privateKey, CKA_LABEL), keyId);
    EXPECT_EQ(probe.text(publicKey, CKA_LABEL), keyId);
    EXPECT_EQ(probe.number(privateKey, CKA_KEY_TYPE), CKK_RSA);
    // Streaming the attribute type into the message identifies which attribute failed.
    for (const CK_ATTRIBUTE_TYPE set : {CKA_TOKEN, CKA_PRIVATE, CKA_SENSITIVE, CKA_SIGN, CKA_DECRYPT})
        EXPECT_TRUE(probe.flag(privateKey, set)) << set;
    EXPECT_FALSE(probe.flag(privateKey, CKA_EXTRACTABLE));
    EXPECT_TRUE(probe.flag(publicKey, CKA_TOKEN));
    EXPECT_FALSE(probe.flag(publicKey, CKA_PRIVATE));
    // Compared as raw big-endian bytes, the form PKCS#11 uses for big integers.
    EXPECT_EQ(probe.bytes(publicKey, CKA_PUBLIC_EXPONENT), (Bytes{0x01, 0x00, 0x01}));
    EXPECT_EQ(probe.number(publicKey, CKA_MODULUS_BITS), 1024u);
    // The exported public key is the token's.
    EXPECT_EQ(modulusOf(exported.get()), probe.bytes(publicKey, CKA_MODULUS));
}

TEST_F(CardCspTest, SignaturesComeInCryptoApiOrderAndVerify)
{
    // makeKeyPair creates an AT_KEYEXCHANGE pair, yet AT_SIGNATURE is exported below. This works
    // only because a single pair serves both specs.
    ASSERT_NO_FATAL_FAILURE(makeKeyPair("signer"));
    Context provider(acquire("signer"));
    ASSERT_TRUE(provider);
    const KeyPtr publicKey = exportedPublicKey(provider.handle, AT_SIGNATURE);
    ASSERT_NE(publicKey, nullptr);
    const Bytes data = {'c', 'a', 'r', 't', 'a', 'o'};
    struct Case {
        ALG_ID algorithm;
        const EVP_MD* digest;
    };
    // The card CSP hashes with SHA-2 although it is of the full RSA type.
    const Case cases[] = {{CALG_SHA1, EVP_sha1()}, {CALG_SHA_256, EVP_sha256()}, {CALG_SHA_512, EVP_sha512()},
                          {CALG_MD5, EVP_md5()}};
    // For each algorithm, the digest is computed by OpenSSL and signed by the card through
    // CryptoAPI. Only the reversed signature verifies, which proves the little-endian output
    // order.
    for (const Case& c : cases) {
        const Bytes digest = digestOf(c.digest, data);
        const Bytes signature = signInstalledDigest(provider.handle, c.algorithm, digest, AT_SIGNATURE);
        // 128 bytes is the size of a 1024-bit modulus (1024 / 8). On failure, GetLastError
        // explains the empty result.
        ASSERT_EQ(signature.size(), 128u) << std::hex << GetLastError();
        EXPECT_TRUE(verifyRsaDigest(publicKey.get(), c.digest, digest, reversed(signature))) << c.algorithm;
        EXPECT_FALSE(verifyRsaDigest(publicKey.get(), c.digest, digest, signature)) << c.algorithm;
    }
    // Without the algorithm's identifier the bare digest is signed.
    const Bytes digest = digestOf(EVP_sha256(), data);
    // With CRYPT_NOHASHOID, recovering the signature yields exactly the 32-byte SHA-256 digest,
    // with no algorithm identifier in front.
    const Bytes bare = signInstalledDigest(provider.handle, CALG_SHA_256, digest, AT_KEYEXCHANGE, CRYPT_NOHASHOID);
    EXPECT_EQ(recoverRsaSigned(publicKey.get(), reversed(bare)), digest);
    // Every signature in this test used the same context's login, so the prompt ran once.
    EXPECT_EQ(prompts(), 1);  // one login for all of them

    // The size query and a short buffer.
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(provider.handle, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, digestOf(EVP_sha1(), data).data(), 0));
    // 64 bytes is below the 128 needed. The call must fail with ERROR_MORE_DATA and write the
    // required size back into size.
    Bytes shortBuffer(64);
    DWORD size = static_cast<DWORD>(shortBuffer.size());
    EXPECT_FALSE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, shortBuffer.data(), &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 128u);
    CryptDestroyHash(hash);
}

TEST_F(CardCspTest, PinsFromTheCallerAndFromThePrompt)
{
    ASSERT_NO_FATAL_FAILURE(makeKeyPair("pinned"));
    const Bytes digest = digestOf(EVP_sha256(), Bytes{1, 2, 3});

    struct PinCase {
        const char* pin;
        DWORD param;
        DWORD error;  // 0: accepted
    };
    // The PIN is handed in as a provider parameter. Both PIN parameters log in the same token
    // user. An empty PIN is rejected with the same code as a wrong one.
    const PinCase given[] = {
        {"1234", PP_KEYEXCHANGE_PIN, 0},
        {"1234", PP_SIGNATURE_PIN, 0},
        {"9999", PP_KEYEXCHANGE_PIN, wrongPin},
        {"", PP_SIGNATURE_PIN, wrongPin},  // refused before the card counts an attempt
    };
    for (const PinCase& c : given) {
        // A fresh silent context per case, so each case starts from its own acquire and never
        // prompts.
        Context provider(acquire("pinned", CRYPT_SILENT));
        ASSERT_TRUE(provider);
        // When setPin fails, its error must match the case. When it succeeds, signing must work;
        // otherwise signing fails with NTE_SILENT_CONTEXT, because there is still no login.
        EXPECT_EQ(setPin(provider.handle, c.pin, c.param) ? 0u : GetLastError(), c.error) << c.pin;
        const Bytes signature = signInstalledDigest(provider.handle, CALG_SHA_256, digest);
        // A silent context without a login cannot ask.
        EXPECT_EQ(signature.empty() ? GetLastError() : 0u, c.error == 0 ? 0u : NTE_SILENT_CONTEXT) << c.pin;
    }
    // None of the given-PIN cases may reach the prompt, whether the PIN was accepted or not.
    EXPECT_EQ(prompts(), 0);
    Context other(acquire("pinned"));
    // A null PIN buffer is refused as an invalid parameter. PP_NAME is a read-only parameter,
    // refused with NTE_BAD_TYPE.
    EXPECT_FALSE(CryptSetProvParam(other.handle, PP_KEYEXCHANGE_PIN, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CryptSetProvParam(other.handle, PP_NAME, reinterpret_cast<const BYTE*>("x"), 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
    // Released before the prompt cases, so the next acquires start from their own contexts.
    other.release();

    struct PromptCase {
        const char* mode;
        const char* pin;
        DWORD error;
    };
    const PromptCase prompted[] = {
        {"pin", "1234", 0},
        {"pin", "9999", wrongPin},
        {"empty", "", wrongPin},
        {"cancel", "", cancelled},
        {"fail", "", NTE_FAIL},
    };
    // The scoped variables override the fixture's prompt mode and PIN for one iteration only. The
    // modes pin, empty, cancel and fail map to success, wrongPin, wrongPin, cancelled and
    // NTE_FAIL.
    for (const PromptCase& c : prompted) {
        ScopedEnvironment mode("QETH_TEST_PINENTRY", c.mode);
        ScopedEnvironment pin("QETH_TEST_PIN", c.pin);
        const int before = prompts();
        Context provider(acquire("pinned"));
        ASSERT_TRUE(provider);
        const Bytes signature = signInstalledDigest(provider.handle, CALG_SHA_256, digest);
        EXPECT_EQ(signature.empty() ? GetLastError() : 0u, c.error) << c.mode << " " << c.pin;
        // Each signature asks exactly once, including the cases after an earlier successful login
        // in this loop.
        EXPECT_EQ(prompts(), before + 1) << c.mode;
    }
}

TEST_F(CardCspTest, ReaderPinPadAndLockedPin)
{
    // Adds a second CSP backed by the pin-pad module, while keeping the SoftHSM2 entry that
    // makeKeyPair needs.
    writeTable("smartcards/csps", std::string(csp) + " = " + SoftHsmToken::modulePath + "\nPin Pad CSP = " +
                                      QETH_PINPAD_MODULE + "\n");
    ASSERT_NO_FATAL_FAILURE(makeKeyPair("padded"));
    const Bytes digest = digestOf(EVP_sha1(), Bytes{4, 5, 6});
    {
        // The PIN is typed on the reader: no prompt of the host.
        ScopedEnvironment typed("QETH_PINPAD_PIN", SoftHsmToken::userPin);
        // The same container name reaches the token through the pin-pad CSP.
        Context provider(acquireContainer(container("padded"), 0, "Pin Pad CSP"));
        ASSERT_TRUE(provider) << std::hex << GetLastError();
        EXPECT_EQ(signInstalledDigest(provider.handle, CALG_SHA1, digest).size(), 128u) << std::hex << GetLastError();
        // The PIN came from the pad's variable, so the scripted prompt never ran.
        EXPECT_EQ(prompts(), 0);
    }
    {
        // The reader's own cancel key.
        Context provider(acquireContainer(container("padded"), 0, "Pin Pad CSP"));
        // QETH_PINPAD_PIN is no longer set here, and signing fails with the cancel code instead of
        // a wrong-PIN code.
        ASSERT_TRUE(provider);
        EXPECT_TRUE(signInstalledDigest(provider.handle, CALG_SHA1, digest).empty());
        EXPECT_EQ(GetLastError(), cancelled);
    }
    {
        // A card whose PIN is blocked, as a real card answers after too many wrong PINs.
        ScopedEnvironment locked("QETH_PINPAD_LOGIN_RV", "0xA4");
        Context provider(acquireContainer(container("padded"), 0, "Pin Pad CSP"));
        ASSERT_TRUE(provider);
        // Under the overridden login result, even the correct PIN is reported as blocked.
        EXPECT_FALSE(setPin(provider.handle, SoftHsmToken::userPin));
        EXPECT_EQ(GetLastError(), pinBlocked);
        Context silent(acquireContainer(container("padded"), CRYPT_SILENT, "Pin Pad CSP"));
        EXPECT_TRUE(signInstalledDigest(silent.handle, CALG_SHA1, digest).empty());
        // Because the pad counts as a prompt, a silent context refuses to use it.
        EXPECT_EQ(GetLastError(), NTE_SILENT_CONTEXT);  // the pad is a prompt too
    }
}

TEST_F(CardCspTest, CertificateIsWrittenBesideTheKey)
{
    ASSERT_NO_FATAL_FAILURE(makeKeyPair("holder"));
    // A CA created here issues both of ANA's certificates for the card key; the stranger's
    // certificate is for a different key.
    const Issued ca = TestPki::selfSigned(CertSpec::authority("Card CA"));
    Issued first;
    Issued second;
    {
        Context provider(acquire("holder", CRYPT_SILENT));
        ASSERT_TRUE(provider);
        ASSERT_TRUE(setPin(provider.handle, SoftHsmToken::userPin));
        const KeyPtr publicKey = exportedPublicKey(provider.handle, AT_KEYEXCHANGE);
        first = TestPki::issue(CertSpec::endEntity("ANA"), ca, publicKey);
        second = TestPki::issue(CertSpec::endEntity("ANA RENOVADO"), ca, publicKey);
        const Issued stranger = TestPki::issue(CertSpec::endEntity("OUTRO"), ca);

        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGetUserKey(provider.handle, AT_KEYEXCHANGE, &key));
        DWORD size = 0;
        // Before anything is written, even the size query fails, with SCARD_E_NO_SUCH_CERTIFICATE.
        EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_E_NO_SUCH_CERTIFICATE));
        // A certificate whose public key is not this key's is refused with NTE_BAD_PUBLIC_KEY.
        EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, stranger.der().data(), 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_PUBLIC_KEY);
        // Whatever these bytes encode, they are not a certificate, and the CSP must refuse them
        // with NTE_BAD_DATA.
        const Bytes notCertificate = {0x30, 0x03, 0x02, 0x01, 0x01};
        EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, notCertificate.data(), 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
        // CryptSetKeyParam takes no length, so the CSP reads the DER structure to find where the
        // certificate ends.
        ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, first.der().data(), 0)) << std::hex << GetLastError();
        ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, second.der().data(), 0)) << std::hex << GetLastError();
        // The same two-call pattern as providerText: ask for the size, then read.
        ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
        Bytes der(size);
        ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &size, 0));
        EXPECT_EQ(der, second.der());
        CryptDestroyKey(key);
    }
    // Public objects: read back without a login.
    TokenProbe probe(SoftHsmToken::modulePath, token->slot());
    const auto certificates = probe.find(CKO_CERTIFICATE, "holder");
    ASSERT_EQ(certificates.size(), 1u);  // the second replaced the first
    const CK_OBJECT_HANDLE object = certificates.front();
    EXPECT_EQ(probe.bytes(object, CKA_VALUE), second.der());
    EXPECT_TRUE(probe.flag(object, CKA_TOKEN));
    EXPECT_FALSE(probe.flag(object, CKA_PRIVATE));
    EXPECT_EQ(probe.number(object, CKA_CERTIFICATE_TYPE), CKC_X_509);
    unsigned char* subject = nullptr;
    // Called with a null output pointer, i2d_X509_NAME allocates the buffer. It must be released
    // with OPENSSL_free, as done below.
    const int subjectLength = i2d_X509_NAME(X509_get_subject_name(second.certificate.get()), &subject);
    EXPECT_EQ(probe.bytes(object, CKA_SUBJECT), Bytes(subject, subject + subjectLength));
    OPENSSL_free(subject);
}

TEST_F(CardCspTest, KeyCertificatesAreReadAfterTheLoginWhateverTheirIdentifier)
{
    ASSERT_NO_FATAL_FAILURE(makeKeyPair("holder"));
    ASSERT_NO_FATAL_FAILURE(makeKeyPair("other"));
    KeyPtr holderKey;
    KeyPtr otherKey;
    {
        // Silent contexts suffice because reading a public key needs no login.
        Context holder(acquire("holder", CRYPT_SILENT));
        Context other(acquire("other", CRYPT_SILENT));
        ASSERT_TRUE(holder && other);
        holderKey = exportedPublicKey(holder.handle, AT_KEYEXCHANGE);
        otherKey = exportedPublicKey(other.handle, AT_KEYEXCHANGE);
    }
    const Issued ca = TestPki::selfSigned(CertSpec::authority("Card CA"));
    const Issued kept = TestPki::issue(CertSpec::endEntity("ANA"), ca, holderKey);
    const Issued foreign = TestPki::issue(CertSpec::endEntity("OUTRO AO LADO"), ca, otherKey);
    const Issued copy = TestPki::issue(CertSpec::endEntity("ANA COPIA"), ca, holderKey);
    const Issued hidden = TestPki::issue(CertSpec::endEntity("ANA OCULTA"), ca, holderKey);
    const Issued others = TestPki::issue(CertSpec::endEntity("OUTRO"), ca, otherKey);
    // Same modulus and exponent as the holder's key, but encoded as RSA-PSS. It must still be
    // recognised as the holder's key.
    const Issued pss = TestPki::issue(CertSpec::endEntity("ANA PSS"), ca, rsaPssPublicKeyOf(holderKey.get()));
    {
        // Left by other programs: beside the key, a private certificate of it, one of another key
        // and an empty one (a certificate kept by its URL); under another identifier, three of the
        // key (one private, one with its key encoded as RSA-PSS), then another key's.
        TokenProbe card(SoftHsmToken::modulePath, token->slot(), SoftHsmToken::userPin, true);
        // The third argument marks the object private, matching the private objects described in
        // the comment above. The first certificate also gets its own label.
        card.createCertificate(kept.der(), "holder", true, "Meu certificado A3");
        card.createCertificate(foreign.der(), "holder", false);
        card.createCertificate({}, "holder", false);
        card.createCertificate(copy.der(), "copia", false);
        card.createCertificate(hidden.der(), "copia", true);
        card.createCertificate(pss.der(), "copia", false);
        card.createCertificate(others.der(), "copia", false);
    }
    // The token returns objects in no set order, so comparisons are made on sorted copies.
    const auto sorted = [](std::vector<Bytes> values) {
        std::sort(values.begin(), values.end());
        return values;
    };
    std::vector<std::vector<BYTE>> beside;
    std::vector<std::vector<BYTE>> elsewhere;
    {
        // Only a login shows the private ones: a silent context cannot log in.
        Context silent(acquire("holder", CRYPT_SILENT));
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGetUserKey(silent.handle, AT_KEYEXCHANGE, &key));
        // Private certificates can only be listed after a login, which a silent context cannot do.
        EXPECT_FALSE(Qeth::Platform::cardKeyCertificates(key, beside, elsewhere));
        EXPECT_EQ(GetLastError(), NTE_SILENT_CONTEXT);
        CryptDestroyKey(key);
        // The key handle was destroyed on the line above, so using it now gives NTE_BAD_KEY.
        EXPECT_FALSE(Qeth::Platform::cardKeyCertificates(key, beside, elsewhere));
        EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    }
    // The silent failures never reached the prompt.
    EXPECT_EQ(prompts(), 0);

    Context reader(acquire("holder"));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(reader.handle, AT_KEYEXCHANGE, &key));
    // A non-silent context logs in once and then lists every certificate object.
    ASSERT_TRUE(Qeth::Platform::cardKeyCertificates(key, beside, elsewhere)) << std::hex << GetLastError();
    EXPECT_EQ(prompts(), 1);
    // Beside the key means every certificate object under the key's identifier, including another
    // key's certificate and an empty value.
    EXPECT_EQ(sorted(beside), sorted({kept.der(), foreign.der(), {}}));
    // From other identifiers, only certificates of this key are kept, including the private one
    // and the RSA-PSS one; the one for the other key is left out.
    EXPECT_EQ(sorted(elsewhere), sorted({copy.der(), hidden.der(), pss.der()}));

    // Another handle of the program writes with that login, without asking again. The certificate
    // already beside the key is left as it is (private, with its label) and the others beside it
    // go; a renewal then replaces it.
    const auto write = [&](const Issued& certificate) {
        // ASSERT_* inside a lambda returns only from the lambda, which is why each call is wrapped
        // in ASSERT_NO_FATAL_FAILURE.
        Context writer(acquire("holder"));
        HCRYPTKEY writerKey = 0;
        ASSERT_TRUE(CryptGetUserKey(writer.handle, AT_KEYEXCHANGE, &writerKey));
        ASSERT_TRUE(CryptSetKeyParam(writerKey, KP_CERTIFICATE, certificate.der().data(), 0))
            << std::hex << GetLastError();
        CryptDestroyKey(writerKey);
    };
    ASSERT_NO_FATAL_FAILURE(write(kept));
    {
        // The program's login (the reader's) shows the private object to this session too.
        const TokenProbe card(SoftHsmToken::modulePath, token->slot());
        // This probe gives no PIN, yet it sees the private certificate, because the login made by
        // the reader handle applies to the token.
        const std::vector<CK_OBJECT_HANDLE> same = card.find(CKO_CERTIFICATE, "holder");
        ASSERT_EQ(same.size(), 1u);
        EXPECT_EQ(card.bytes(same[0], CKA_VALUE), kept.der());
        EXPECT_TRUE(card.flag(same[0], CKA_PRIVATE));
        EXPECT_EQ(card.text(same[0], CKA_LABEL), "Meu certificado A3");
    }
    // A renewal for the same key, written through a new handle.
    const Issued renewed = TestPki::issue(CertSpec::endEntity("ANA RENOVADA"), ca, holderKey);
    ASSERT_NO_FATAL_FAILURE(write(renewed));
    // Neither write asked again; the first login still covers them.
    EXPECT_EQ(prompts(), 1);
    // The reader's key handle is still valid. Beside the key, the other key's certificate and the
    // empty one are gone, and the renewal has replaced the kept one; certificates elsewhere are
    // untouched.
    ASSERT_TRUE(Qeth::Platform::cardKeyCertificates(key, beside, elsewhere)) << std::hex << GetLastError();
    EXPECT_EQ(beside, std::vector<Bytes>{renewed.der()});
    EXPECT_EQ(sorted(elsewhere), sorted({copy.der(), hidden.der(), pss.der()}));
    CryptDestroyKey(key);

    // The key of a software container is on no card.
    Context software(acquireContainer("software", CRYPT_NEWKEYSET, MS_ENHANCED_PROV_A));
    // A software container from the enhanced provider; it reuses the key variable for its own key.
    ASSERT_TRUE(software);
    ASSERT_TRUE(CryptGenKey(software.handle, AT_KEYEXCHANGE, 1024u << 16, &key));
    EXPECT_FALSE(Qeth::Platform::cardKeyCertificates(key, beside, elsewhere));
    // Only keys of the card CSP are accepted; any other key gives NTE_BAD_TYPE.
    EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
    CryptDestroyKey(key);
}

TEST_F(CardCspTest, ContextsShareTheModuleUntilTheLastIsReleased)
{
    ASSERT_NO_FATAL_FAILURE(makeKeyPair("shared"));
    const Bytes digest = digestOf(EVP_sha1(), Bytes{7});
    Context first(acquire("shared", CRYPT_SILENT));
    Context second(acquire("shared", CRYPT_SILENT));
    ASSERT_TRUE(first && second);
    // Logging in through the second context only; the first context is released untouched.
    ASSERT_TRUE(setPin(second.handle, SoftHsmToken::userPin));
    {
        TokenProbe probe(SoftHsmToken::modulePath, token->slot());
        // While both contexts live, the module is already initialised, so the probe does not
        // initialise it itself.
        EXPECT_FALSE(probe.initialisedHere());
    }
    first.release();
    // Releasing the first context must not finalise the module or end the login, so the second can
    // still sign.
    EXPECT_EQ(signInstalledDigest(second.handle, CALG_SHA1, digest).size(), 128u) << std::hex << GetLastError();
    second.release();
    TokenProbe probe(SoftHsmToken::modulePath, token->slot());
    // After the last release, the probe initialises the module itself, which shows the layer
    // finalised it.
    EXPECT_TRUE(probe.initialisedHere());
}

}  // namespace
}  // namespace Qeth::Test
