// Certificate contexts, their properties and the certificate stores.
//
// A store holds elements; an element is one certificate in one store and is the CERT_CONTEXT the
// caller sees (duplicating a context gives the same pointer with one more reference). A system
// store reads its folder when it is opened and writes every change through to it; a memory store
// lives in the process only. Contexts made from bytes sit in a memory store of their own.
#include "platform/crypt32/CertInternal.h"
#include "platform/Internal.h"
#include "platform/Platform.h"
#include "platform/crypt32/CertificateLayout.h"
#include "platform/crypt32/CryptStorage.h"
#include "platform/crypt32/DecodedCertificates.h"
#include "platform/credui/Consent.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace Qeth::Platform::Cert {

// Each byte becomes two digits, high nibble first, so a 20-byte SHA-1 gives the 40-character names
// that isThumbprintFileName accepts. For example, the byte 0xA7 gives "A7", and an empty input
// gives an empty string.
std::string hexUpper(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        // The cast to unsigned char comes before the shift, so a byte above 0x7F indexes 8 to F
        // rather than a negative position.
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

namespace {

struct StoreImpl;

// The CERT_CONTEXT base is what callers receive, so a context pointer and its element share one
// address. elementOf turns one back into the other only after finding it in liveElements, and
// release deletes the element when its last reference goes.
struct Element : CERT_CONTEXT {
    // One reference belongs to the store while the element sits in its elements vector. Each
    // context handed to a caller adds one more: duplicate, enumeration, find, contextsOf, or add
    // with storeContext.
    long references = 0;
    // Kept after the element leaves its store, so the element still counts in that store's
    // elementsAlive until it is freed.
    StoreImpl* owner = nullptr;
    // Never reused within a store, which lets nextInStore find where an enumeration stood after
    // the previous element has left the vector.
    std::uint64_t sequence = 0;  // position in the store's enumeration order
    // Set by markRemoved. From then on persistProperties, findExisting and
    // CertDeleteCertificateFromStore treat the element as outside any store, while callers may
    // still hold it.
    bool removed = false;
    // Decoded again when first asked for (x509Of): a store holds many certificates, and most of
    // them are only ever read through their CERT_INFO.
    X509* x509 = nullptr;
    char sha1[20] {};
    // Stays 0 when the SHA-1 digest fails, which makes thumbprint() empty.
    std::size_t sha1Length = 0;
    // Filled by makeElement, and pCertInfo points here. Its pointers lead into `encoding`, into
    // `block` or into static OID texts, so they stay valid for as long as the context lives.
    CERT_INFO info {};
    // The DER behind pbCertEncoded, never changed: whoever keeps a certificate's bytes past the
    // context shares them (shareContextEncoding) instead of copying them.
    std::shared_ptr<BYTE[]> encoding;
    // `info` points into the DER where its bytes stand there, and otherwise into one block: the
    // CERT_EXTENSION array, then the bytes and texts it needs besides. A store holds thousands of
    // elements; one block each, instead of a dozen small ones, keeps the heap they live in compact.
    std::unique_ptr<std::uint64_t[]> block;
    // Property values (KEY_PROV_INFO as serialize(KeyProvInfo)): those in effect, and those in the
    // store's files (they differ after a change made with CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG).
    std::map<DWORD, std::string> properties;
    std::map<DWORD, std::string> persistedProperties;

    std::string thumbprint() const { return std::string(sha1, sha1Length); }
    // The const_cast only fits CRYPT_HASH_BLOB's non-const pbData; blobEquals only reads through
    // it.
    CRYPT_HASH_BLOB sha1Blob() const { return {static_cast<DWORD>(sha1Length), reinterpret_cast<BYTE*>(const_cast<char*>(sha1))}; }
    // Lengths are compared first, so memcmp never reads past the shorter of the two encodings.
    bool sameEncoding(const BYTE* der, DWORD length) const
    {
        return cbCertEncoded == length && std::memcmp(pbCertEncoded, der, length) == 0;
    }

    // Frees the certificate that x509Of decodes on demand; X509_free does nothing on null.
    ~Element() { X509_free(x509); }
};

// Memory stores live only in the process and System stores mirror a folder. EmptyReadOnly is what
// openSystemStore returns for the group-policy locations: it has no folder and no elements.
enum class StoreKind { Memory, System, EmptyReadOnly };

// An HCERTSTORE is a pointer to one of these. destroyStoreIfUnused deletes it only when no handle
// and no element point to it, so contexts can outlive the last CertCloseStore.
struct StoreImpl {
    StoreKind kind = StoreKind::Memory;
    std::string directory;
    bool readOnly = false;
    // Starts at 1 for the handle that newStore's caller receives. createContext sets it to 0 for
    // its hidden store, which CertDuplicateStore and CertCloseStore then refuse.
    long handles = 1;    // open handles (CertOpenStore, CertDuplicateStore)
    long elementsAlive = 0;  // elements, in the store or not, that still point here
    // Starts at 1 and only grows.
    std::uint64_t nextSequence = 1;
    // attach appends with increasing sequence numbers, so the vector stays sorted, which
    // nextInStore's upper_bound relies on. markRemoved and CertCloseStore take elements out of it.
    std::vector<Element*> elements;  // in sequence order; the store holds one reference on each
};

// Hashed: every call that takes a context looks it up here, and a store may hold thousands.
std::unordered_set<const void*>& liveElements()
{
    // Keyed by context address. A freed or foreign pointer is not in the set, so elementOf returns
    // null for it instead of casting it.
    static std::unordered_set<const void*> live;
    return live;
}

// The live elements by their encoding (pbCertEncoded), for shareEncoding.
std::unordered_map<const BYTE*, Element*>& liveEncodings()
{
    // attach adds each element's own encoding pointer and release erases it, so a lookup only
    // finds bytes that are still owned.
    static std::unordered_map<const BYTE*, Element*> live;
    return live;
}

std::unordered_set<const void*>& liveStores()
{
    // storeOf checks handles against this set in the same way.
    static std::unordered_set<const void*> live;
    return live;
}

Element* elementOf(PCCERT_CONTEXT context)
{
    // Only an address found in liveElements is cast back. Null and any other address give null,
    // which each caller turns into its own error or no-op.
    if (context == nullptr || liveElements().count(context) == 0) return nullptr;
    return static_cast<Element*>(const_cast<CERT_CONTEXT*>(context));
}

StoreImpl* storeOf(HCERTSTORE store)
{
    if (store == nullptr || liveStores().count(store) == 0) return nullptr;
    return static_cast<StoreImpl*>(store);
}

// A store with open handles, or with elements still alive, stays; the first moment both counts are
// zero it is unregistered and deleted.
void destroyStoreIfUnused(StoreImpl* store)
{
    if (store->handles == 0 && store->elementsAlive == 0) {
        liveStores().erase(store);
        delete store;
    }
}

// Drops one reference. At zero the element leaves both live tables and is deleted, and its owner's
// elementsAlive falls, which deletes the owner if no handle is open. Example: a context from
// createContext holds 1 reference; freeing it deletes the element and then its hidden store
// (handles 0, elementsAlive 0).
void release(Element* element)
{
    if (--element->references > 0) return;
    // The owner is read before the delete, because the element's memory is gone afterwards.
    StoreImpl* owner = element->owner;
    liveElements().erase(element);
    liveEncodings().erase(element->pbCertEncoded);
    delete element;
    if (owner != nullptr) {
        --owner->elementsAlive;
        destroyStoreIfUnused(owner);
    }
}

// Returns an empty string when EVP_Digest fails; otherwise the digest's own size, 20 bytes for
// SHA-1 and 16 for MD5.
std::string digestOf(const BYTE* bytes, std::size_t length, const EVP_MD* md)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes, length, out, &size, md, nullptr) != 1) return {};
    return std::string(reinterpret_cast<char*>(out), size);
}

// Computed each time it is asked for; no element stores its MD5.
std::string md5Of(const Element& element) { return digestOf(element.pbCertEncoded, element.cbCertEncoded, EVP_md5()); }

// An object's dotted text: `known` for the objects OpenSSL knows (made once each and kept for the
// process: every certificate names the same few), `text` for the others.
struct OidText {
    const char* known = nullptr;
    std::string text;
    // What the text takes in an element's block.
    std::size_t blockSize() const { return known != nullptr ? 0 : text.size() + 1; }
};

// For an object with a NID, the dotted text is made once and kept in a static map. The returned
// pointer is that entry's c_str, which stays valid because unordered_map entries do not move on
// rehash and are never erased. Objects without a NID get their own text, which is later copied
// into the element's block.
OidText oidText(const ASN1_OBJECT* object)
{
    // (Elements are made under lock().)
    const int nid = OBJ_obj2nid(object);
    char buffer[128];
    const auto text = [&] {
        const int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
        // OBJ_obj2txt returns the full length even when the buffer is too small. A length of 128
        // or more, or an error, therefore gives an empty text rather than a truncated one.
        return length > 0 && length < static_cast<int>(sizeof buffer) ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
    };
    if (nid == NID_undef) return {nullptr, text()};
    // The map is shared by every call and has no lock of its own; it relies on the callers holding
    // lock().
    static std::unordered_map<int, std::string> known;
    auto found = known.find(nid);
    if (found == known.end()) found = known.emplace(nid, text()).first;
    return {found->second.c_str(), {}};
}

// An absent parameter gives no bytes. A present one is re-encoded whole, so an explicit NULL
// parameter gives its two-byte DER, 05 00.
std::vector<BYTE> algorithmParameters(const X509_ALGOR* algorithm)
{
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, algorithm);
    if (type == V_ASN1_UNDEF || algorithm->parameter == nullptr) return {};
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_TYPE(algorithm->parameter, &der);
    std::vector<BYTE> out;
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
    return out;
}

FILETIME fileTimeOf(const ASN1_TIME* time)
{
    std::tm broken {};
    // A null or unreadable time gives a zero FILETIME instead of failing the element.
    if (time == nullptr || ASN1_TIME_to_tm(time, &broken) != 1) return FILETIME{0, 0};
    // timegm reads the broken-down time as UTC, which matches ASN1_TIME_to_tm's output, and
    // fileTimeFromUnix converts the resulting seconds.
    return fileTimeFromUnix(static_cast<std::int64_t>(::timegm(&broken)));
}

// The INTEGER's content bytes, least significant first (as CERT_INFO keeps them).
std::vector<BYTE> serialLittleEndian(const ASN1_INTEGER* serial)
{
    // i2d produces tag, length and content. ASN1_get_object steps past the header; a set 0x80 bit
    // in its result marks an error and leaves the output empty. The content is then reversed.
    // Example: serial 258 encodes as 02 02 01 02, its content is 01 02, and the result is 02 01.
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(const_cast<ASN1_INTEGER*>(serial), &der);
    std::vector<BYTE> out;
    // Any INTEGER's DER has at least three bytes, so a shorter or failed encoding yields no serial
    // at all.
    if (length > 2) {
        const unsigned char* p = der;
        long contentLength = 0;
        int tag = 0;
        int cls = 0;
        if (!(ASN1_get_object(&p, &contentLength, &tag, &cls, length) & 0x80)) out.assign(p, p + contentLength);
    }
    OPENSSL_free(der);
    std::reverse(out.begin(), out.end());
    return out;
}

std::size_t bitsLength(const ASN1_BIT_STRING* bits) { return bits == nullptr ? 0 : static_cast<std::size_t>(bits->length); }

// Fills an element's block front to back.
struct BlockWriter {
    BYTE* at;
    // The copy, or null for no bytes.
    BYTE* put(const void* bytes, std::size_t length)
    {
        // An empty piece takes no room and gets a null pointer, matching the zero bytes
        // makeElement counted for it.
        if (length == 0) return nullptr;
        BYTE* out = at;
        std::memcpy(out, bytes, length);
        at += length;
        return out;
    }
    BYTE* put(const std::vector<BYTE>& bytes) { return put(bytes.data(), bytes.size()); }
    // The bytes where they already stand in the element's DER (`inDer`), else a copy.
    BYTE* put(const unsigned char* inDer, const void* bytes, std::size_t length)
    {
        // A piece found in the DER is pointed at and takes no block room, as the `copied` lambda
        // in makeElement counts it.
        if (length == 0) return nullptr;
        return inDer != nullptr ? const_cast<BYTE*>(inDer) : put(bytes, length);
    }
    LPSTR put(const OidText& oid)
    {
        // Known OIDs return the process-wide text and take no room, which is why
        // OidText::blockSize counts 0 for them; other texts are copied with their terminator.
        if (oid.known != nullptr) return const_cast<LPSTR>(oid.known);
        LPSTR out = reinterpret_cast<LPSTR>(at);
        std::memcpy(out, oid.text.c_str(), oid.text.size() + 1);
        at += oid.text.size() + 1;
        return out;
    }
    CRYPT_BIT_BLOB put(const ASN1_BIT_STRING* bits)
    {
        CRYPT_BIT_BLOB blob {0, nullptr, 0};
        if (bits == nullptr) return blob;
        blob.cbData = static_cast<DWORD>(bits->length);
        blob.pbData = put(bits->data, static_cast<std::size_t>(bits->length));
        // When ASN1_STRING_FLAG_BITS_LEFT is set, the low three flag bits carry the count of
        // unused bits; otherwise the count is 0.
        blob.cUnusedBits = (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) ? (bits->flags & 0x07) : 0;
        return blob;
    }
};

// Decodes the DER into a new element (no store yet). Null with GetLastError on bytes that are not
// one certificate.
Element* makeElement(const BYTE* encoded, DWORD length, bool share = true)
{
    // Null or empty input fails with CRYPT_E_ASN1_ERROR before decoding. Bytes that do not decode
    // fail with CRYPT_E_ASN1_BADTAG, and the OpenSSL error queue is emptied first.
    if (encoded == nullptr || length == 0) {
        SetLastError(CRYPT_E_ASN1_ERROR);
        return nullptr;
    }
    std::size_t used = 0;
    X509* x509 = decodeCertificate(encoded, length, used, share);
    if (x509 == nullptr) {
        ERR_clear_error();
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    // The decoded certificate is needed only while the CERT_INFO is filled.
    const std::unique_ptr<X509, decltype(&X509_free)> decoded(x509, X509_free);
    auto element = std::make_unique<Element>();
    // Only the `used` bytes the decoder consumed are kept, so bytes after the certificate are not
    // part of pbCertEncoded; loadDirectory rejects files where this differs from the file size.
    element->encoding = std::make_shared_for_overwrite<BYTE[]>(used);
    std::memcpy(element->encoding.get(), encoded, used);
    // The names, the key's bits and the extensions' values are most of what the CERT_INFO points
    // to: it points into the DER where they stand there as the decoder read them.
    CertificateLayout layout;
    // The layout is read from the element's own copy, not from `encoded`, so any pointer into it
    // lives as long as the element.
    readCertificateLayout(element->encoding.get(), used, layout);

    // What the CERT_INFO points to, gathered first; what the DER does not hold is then copied into
    // the element's block.
    const std::vector<BYTE> serial = serialLittleEndian(X509_get0_serialNumber(x509));
    const X509_ALGOR* signature = X509_get0_tbs_sigalg(x509);
    const ASN1_OBJECT* signatureObject = nullptr;
    X509_ALGOR_get0(&signatureObject, nullptr, nullptr, signature);
    const OidText signatureOid = oidText(signatureObject);
    const std::vector<BYTE> signatureParameters = algorithmParameters(signature);
    const unsigned char* issuer = nullptr;
    std::size_t issuerLength = 0;
    X509_NAME_get0_der(X509_get_issuer_name(x509), &issuer, &issuerLength);
    const unsigned char* subject = nullptr;
    std::size_t subjectLength = 0;
    X509_NAME_get0_der(X509_get_subject_name(x509), &subject, &subjectLength);
    // A null result here makes BlockWriter copy the name into the block; a non-null one is pointed
    // at directly.
    const unsigned char* const issuerInDer = layout.issuer.ifEqual(issuer, issuerLength);
    const unsigned char* const subjectInDer = layout.subject.ifEqual(subject, subjectLength);
    ASN1_OBJECT* keyObject = nullptr;
    const unsigned char* keyBytes = nullptr;
    int keyLength = 0;
    X509_ALGOR* keyAlgorithm = nullptr;
    OidText publicKeyOid;
    std::vector<BYTE> publicKeyParameters;
    if (X509_PUBKEY_get0_param(&keyObject, &keyBytes, &keyLength, &keyAlgorithm, X509_get_X509_PUBKEY(x509)) == 1) {
        publicKeyOid = oidText(keyObject);
        publicKeyParameters = algorithmParameters(keyAlgorithm);
    } else {
        // When the key cannot be read, no key bytes are counted or written, and the key's OID
        // becomes an empty text.
        keyLength = 0;
    }
    const unsigned char* const keyInDer = layout.publicKey.ifEqual(keyBytes, static_cast<std::size_t>(keyLength));
    const ASN1_BIT_STRING* issuerUid = nullptr;
    const ASN1_BIT_STRING* subjectUid = nullptr;
    X509_get0_uids(x509, &issuerUid, &subjectUid);
    // A negative count from OpenSSL is treated as no extensions.
    const std::size_t extensionCount = static_cast<std::size_t>(std::max(0, X509_get_ext_count(x509)));
    std::vector<OidText> extensionOids;
    std::vector<const unsigned char*> extensionValuesInDer;
    extensionOids.reserve(extensionCount);
    extensionValuesInDer.reserve(extensionCount);
    std::size_t extensionBytes = 0;
    for (std::size_t i = 0; i < extensionCount; ++i) {
        X509_EXTENSION* extension = X509_get_ext(x509, static_cast<int>(i));
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
        const std::size_t dataLength = static_cast<std::size_t>(data->length);
        extensionOids.push_back(oidText(X509_EXTENSION_get_object(extension)));
        extensionValuesInDer.push_back(
            i < layout.extensionValues.size() ? layout.extensionValues[i].ifEqual(data->data, dataLength) : nullptr);
        // For each extension this counts its OID text (zero for known OIDs) and any value bytes
        // that are not already in the DER.
        extensionBytes += extensionOids.back().blockSize() + (extensionValuesInDer.back() != nullptr ? 0 : dataLength);
    }
    const auto copied = [](const unsigned char* inDer, std::size_t length) { return inDer != nullptr ? 0 : length; };

    // The extension array sits at the front of the block, where an array of uint64 is aligned well
    // enough for CERT_EXTENSION; every other piece follows it unaligned.
    const std::size_t extensionsSize = extensionCount * sizeof(CERT_EXTENSION);
    const std::size_t blockSize = extensionsSize + serial.size() + signatureOid.blockSize() +
                                  signatureParameters.size() + copied(issuerInDer, issuerLength) +
                                  copied(subjectInDer, subjectLength) + publicKeyOid.blockSize() +
                                  publicKeyParameters.size() + copied(keyInDer, static_cast<std::size_t>(keyLength)) +
                                  bitsLength(issuerUid) + bitsLength(subjectUid) + extensionBytes;
    // Rounded up to whole 8-byte words; for example, 13 bytes become 2 words, or 16 bytes.
    element->block.reset(new std::uint64_t[(blockSize + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t)]);
    auto* extensions = reinterpret_cast<CERT_EXTENSION*>(element->block.get());
    BlockWriter block {reinterpret_cast<BYTE*>(element->block.get()) + extensionsSize};

    element->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    element->pbCertEncoded = element->encoding.get();
    element->cbCertEncoded = static_cast<DWORD>(used);
    element->pCertInfo = &element->info;
    element->hCertStore = nullptr;
    // Hashed over exactly the kept `used` bytes. This is the thumbprint behind file names,
    // CERT_FIND_SHA1_HASH and CERT_SHA1_HASH_PROP_ID.
    const std::string sha1 = digestOf(encoded, used, EVP_sha1());
    // The min keeps the copy inside the 20-byte array whatever the digest returned.
    element->sha1Length = std::min(sha1.size(), sizeof element->sha1);
    std::memcpy(element->sha1, sha1.data(), element->sha1Length);

    CERT_INFO& info = element->info;
    // X509_get_version is zero-based (2 for v3), which matches CERT_INFO's dwVersion values.
    info.dwVersion = static_cast<DWORD>(X509_get_version(x509));
    // Every put from here on must be counted in blockSize above, or the writer would run past the
    // block.
    info.SerialNumber = {static_cast<DWORD>(serial.size()), block.put(serial)};
    info.SignatureAlgorithm.pszObjId = block.put(signatureOid);
    info.SignatureAlgorithm.Parameters = {static_cast<DWORD>(signatureParameters.size()), block.put(signatureParameters)};
    info.Issuer = {static_cast<DWORD>(issuerLength), block.put(issuerInDer, issuer, issuerLength)};
    info.Subject = {static_cast<DWORD>(subjectLength), block.put(subjectInDer, subject, subjectLength)};
    info.NotBefore = fileTimeOf(X509_get0_notBefore(x509));
    info.NotAfter = fileTimeOf(X509_get0_notAfter(x509));
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = block.put(publicKeyOid);
    info.SubjectPublicKeyInfo.Algorithm.Parameters = {static_cast<DWORD>(publicKeyParameters.size()),
                                                      block.put(publicKeyParameters)};
    info.SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(keyLength), block.put(keyInDer, keyBytes, static_cast<std::size_t>(keyLength)), 0};
    info.IssuerUniqueId = block.put(issuerUid);
    info.SubjectUniqueId = block.put(subjectUid);
    // The second pass writes into the array reserved at the front of the block, reusing the OID
    // texts and DER positions found in the first pass.
    for (std::size_t i = 0; i < extensionCount; ++i) {
        X509_EXTENSION* extension = X509_get_ext(x509, static_cast<int>(i));
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
        CERT_EXTENSION& out = extensions[i];
        out.pszObjId = block.put(extensionOids[i]);
        out.fCritical = X509_EXTENSION_get_critical(extension) ? TRUE : FALSE;
        out.Value = {static_cast<DWORD>(data->length),
                     block.put(extensionValuesInDer[i], data->data, static_cast<std::size_t>(data->length))};
    }
    info.cExtension = static_cast<DWORD>(extensionCount);
    // With no extensions the array pointer is null rather than pointing at zero bytes.
    info.rgExtension = extensionCount == 0 ? nullptr : extensions;
    // The returned element has no owner, holds no references and is in no live table; the caller
    // must either attach it or delete it.
    return element.release();
}

// Puts a new element into a store: the store's reference, and the element keeps the store alive.
void attach(StoreImpl* store, Element* element)
{
    element->owner = store;
    element->hCertStore = store;
    element->references = 1;
    element->sequence = store->nextSequence++;
    ++store->elementsAlive;
    liveElements().insert(element);
    // Keyed by the element's own encoding pointer, which no other element shares.
    liveEncodings()[element->pbCertEncoded] = element;
    store->elements.push_back(element);
}

// --- property files ---

void putU32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

bool getU32(const std::string& in, std::size_t& at, std::uint32_t& value)
{
    // `at > size` is tested first so that `size - at` can never wrap.
    if (at > in.size() || in.size() - at < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    at += 4;
    return true;
}

void putBytes(std::string& out, const std::string& bytes)
{
    putU32(out, static_cast<std::uint32_t>(bytes.size()));
    out += bytes;
}

// Reads a 4-byte length and then that many bytes. It returns false when the declared length runs
// past the end, by which point `at` has already moved past the length field.
bool getBytes(const std::string& in, std::size_t& at, std::string& bytes)
{
    std::uint32_t length = 0;
    if (!getU32(in, at, length) || in.size() - at < length) return false;
    bytes = in.substr(at, length);
    at += length;
    return true;
}

// Its first four characters open every properties file and are checked by parseProperties.
constexpr char propertiesMagic[] = "QCP1";

// After the magic, each persisted property follows as its id and its length-prefixed value, in
// ascending id order as std::map iterates. Only persistedProperties reach disk; the in-effect map
// never does.
std::string propertiesFileBytes(const Element& element)
{
    std::string out(propertiesMagic, 4);
    for (const auto& [id, value] : element.persistedProperties) {
        putU32(out, static_cast<std::uint32_t>(id));
        putBytes(out, value);
    }
    return out;
}

// The properties of a properties file; false when it is missing or damaged (then none count).
bool parseProperties(const std::string& bytes, std::map<DWORD, std::string>& properties)
{
    if (bytes.compare(0, 4, propertiesMagic, 4) != 0) return false;
    std::size_t at = 4;
    while (at < bytes.size()) {
        std::uint32_t id = 0;
        std::string value;
        if (!getU32(bytes, at, id) || !getBytes(bytes, at, value)) return false;
        properties[id] = value;
    }
    return true;
}

bool readPropertiesFile(const std::string& path, std::map<DWORD, std::string>& properties)
{
    std::string bytes;
    return Storage::readFile(path, bytes) && parseProperties(bytes, properties);
}

// Parses into a local map and assigns only on success, so a damaged file leaves the element with
// no properties. Both maps start out equal, because what the file holds is in effect.
void readPropertiesFile(const DataFolder& folder, const std::string& name, Element& element)
{
    // Property values (KEY_PROV_INFO as serialize(KeyProvInfo)): those in effect, and those in the
    // store's files (they differ after a change made with CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG).
    std::map<DWORD, std::string> properties;
    std::string bytes;
    if (!folder.read(name, bytes) || !parseProperties(bytes, properties)) return;
    element.properties = properties;
    element.persistedProperties = std::move(properties);
}

// Whether persisted properties name the software-provider container `container` (its folder name,
// as Storage::encodeName writes it) of that scope.
bool namesContainer(const std::map<DWORD, std::string>& properties, bool machine, const std::string& container)
{
    const auto found = properties.find(CERT_KEY_PROV_INFO_PROP_ID);
    KeyProvInfo info;
    if (found == properties.end() || !deserialize(found->second, info) || info.providerType == 0 ||
        ((info.flags & CRYPT_MACHINE_KEYSET) != 0) != machine)
        return false;
    const std::string encoded = Storage::encodeName(narrow(info.container));
    return !encoded.empty() && encoded == container;
}

std::string certificatePath(const StoreImpl& store, const Element& element)
{
    // File names are the thumbprint's 40 upper-case hex digits plus a suffix, the form that
    // isThumbprintFileName accepts and loadDirectory checks against the content.
    return store.directory + "/" + hexUpper(element.thumbprint()) + ".cer";
}

std::string propertiesPath(const StoreImpl& store, const Element& element)
{
    return store.directory + "/" + hexUpper(element.thumbprint()) + ".props";
}

bool hasPersistedProperties(const Element& element) { return !element.persistedProperties.empty(); }

// Writes the element's files: the properties first, then the certificate.
bool persist(const StoreImpl& store, const Element& element, DWORD& error)
{
    if (store.kind != StoreKind::System) return true;
    const bool propertiesWritten =
        hasPersistedProperties(element)
            ? Storage::writeFileAtomic(propertiesPath(store, element), propertiesFileBytes(element), error)
            : Storage::removeFile(propertiesPath(store, element), error);
    if (!propertiesWritten) return false;
    return Storage::writeFileAtomic(certificatePath(store, element),
                                    std::string(reinterpret_cast<const char*>(element.pbCertEncoded), element.cbCertEncoded), error);
}

bool persistProperties(const Element& element, DWORD& error)
{
    const StoreImpl* store = element.owner;
    // Only an element still in a system store touches files; removed elements and memory-store
    // elements succeed without writing.
    if (store == nullptr || store->kind != StoreKind::System || element.removed) return true;
    if (hasPersistedProperties(element))
        return Storage::writeFileAtomic(propertiesPath(*store, element), propertiesFileBytes(element), error);
    return Storage::removeFile(propertiesPath(*store, element), error);
}

// The certificate first, then its properties.
bool unpersist(const StoreImpl& store, const Element& element, DWORD& error)
{
    if (store.kind != StoreKind::System) return true;
    return Storage::removeFile(certificatePath(store, element), error) &&
           Storage::removeFile(propertiesPath(store, element), error);
}

// Accepts exactly 40 upper-case hex digits followed by the suffix. A lower-case digit, 39 digits
// or an extra character is rejected.
bool isThumbprintFileName(const std::string& name, const char* suffix)
{
    const std::size_t suffixLength = std::strlen(suffix);
    if (name.size() != 40 + suffixLength || name.compare(40, suffixLength, suffix) != 0) return false;
    return std::all_of(name.begin(), name.begin() + 40,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The folders of the system stores of both locations.
std::vector<std::string> systemStoreFolders()
{
    std::vector<std::string> folders;
    for (const char* location : {"CurrentUser", "LocalMachine"}) {
        const std::string locationFolder = Storage::certStoresRoot() + "/" + location;
        for (const std::string& store : Storage::listDirectory(locationFolder)) folders.push_back(locationFolder + "/" + store);
    }
    return folders;
}

// Makes one element per valid certificate file and attaches each in listing order, so the folder's
// sorted order becomes the store's enumeration order.
void loadDirectory(StoreImpl& store)
{
    const std::vector<std::string> names = Storage::listDirectory(store.directory);
    // The folder is vouched for once, not again for each of its files.
    const DataFolder folder(store.directory);
    // Room for every file's element in the tables of live elements, made once rather than grown
    // (and rehashed) along the way.
    liveElements().reserve(liveElements().size() + names.size());
    liveEncodings().reserve(liveEncodings().size() + names.size());
    // The listing is sorted, and so are the properties names the loop asks for: one cursor walks
    // it once to learn which properties files exist.
    auto propertiesCursor = names.begin();
    for (const std::string& name : names) {
        if (!isThumbprintFileName(name, ".cer")) continue;
        std::string der;
        if (!folder.read(name, der)) continue;
        // Each file is decoded once here: nobody else holds these bytes yet.
        Element* element = makeElement(reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()), false);
        // A file that does not decode is skipped; it does not fail the open.
        if (element == nullptr) continue;
        // A file whose name is not its certificate's thumbprint was not written by the layer.
        if (element->cbCertEncoded != der.size() || hexUpper(element->thumbprint()) != name.substr(0, 40)) {
            delete element;
            continue;
        }
        // A properties file that is not in the listing is not read for.
        const std::string properties = name.substr(0, 40) + ".props";
        while (propertiesCursor != names.end() && *propertiesCursor < properties) ++propertiesCursor;
        if (propertiesCursor != names.end() && *propertiesCursor == properties)
            readPropertiesFile(folder, properties, *element);
        // The element is attached only after its properties are read, so it enters the store
        // complete.
        attach(&store, element);
    }
}

// --- system store names and locations ---

std::string canonicalStoreName(const std::string& name)
{
    // Matches case-insensitively against the known names and returns their spelling; other names
    // are lowered. For example, "my" gives "MY" and "Custom" gives "custom", so any capitalisation
    // opens the same folder.
    static const char* const known[] = {"MY", "Root", "Trust", "CA", "AddressBook", "Disallowed",
                                        "TrustedPeople", "TrustedPublisher", "REQUEST", "SmartCardRoot"};
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* candidate : known) {
        std::string candidateLower = candidate;
        std::transform(candidateLower.begin(), candidateLower.end(), candidateLower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (candidateLower == lower) return candidate;
    }
    return lower;
}

bool isPlainStoreName(const std::string& name)
{
    // Allows 1 to 64 characters from letters, digits, underscore, hyphen, dot and space, not
    // starting with a dot or a space. A slash never passes, so the name stays one folder level
    // below its location.
    if (name.empty() || name.size() > 64 || name.front() == '.' || name.front() == ' ') return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ' ';
    });
}

StoreImpl* newStore(StoreKind kind)
{
    // handles starts at 1, for the handle the caller receives.
    auto* store = new StoreImpl();
    store->kind = kind;
    liveStores().insert(store);
    return store;
}

HCERTSTORE openSystemStore(const std::string& name, DWORD flags)
{
    // Only CURRENT_USER and LOCAL_MACHINE reach the folder code below. The three policy locations
    // give a fresh, empty read-only store on each open, while the service and users locations and
    // unknown values fail.
    const DWORD location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
    const char* locationFolder = nullptr;
    switch (location) {
    case CERT_SYSTEM_STORE_CURRENT_USER: locationFolder = "CurrentUser"; break;
    case CERT_SYSTEM_STORE_LOCAL_MACHINE: locationFolder = "LocalMachine"; break;
    case CERT_SYSTEM_STORE_CURRENT_USER_GROUP_POLICY:
    case CERT_SYSTEM_STORE_LOCAL_MACHINE_GROUP_POLICY:
    case CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE: {
        // Policy-managed stores: there is no policy on this machine, so they are empty.
        if (!isPlainStoreName(name)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        StoreImpl* store = newStore(StoreKind::EmptyReadOnly);
        store->readOnly = true;
        return store;
    }
    case CERT_SYSTEM_STORE_CURRENT_SERVICE:
    case CERT_SYSTEM_STORE_SERVICES:
    case CERT_SYSTEM_STORE_USERS:
        // Service and other users' stores do not exist for this process.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!isPlainStoreName(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string directory = Storage::certStoresRoot() + "/" + locationFolder + "/" + canonicalStoreName(name);
    DWORD folderError = 0;
    const Storage::Folder folder = Storage::folderState(directory, folderError);
    // A Refused folder passes on the error that folderState reported.
    if (folder == Storage::Folder::Refused) {
        SetLastError(folderError);
        return nullptr;
    }
    const bool exists = folder == Storage::Folder::Present;
    // OPEN_EXISTING requires the folder to exist and CREATE_NEW requires it not to; with neither
    // flag, both cases open.
    if ((flags & CERT_STORE_OPEN_EXISTING_FLAG) && !exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if ((flags & CERT_STORE_CREATE_NEW_FLAG) && exists) {
        SetLastError(ERROR_FILE_EXISTS);
        return nullptr;
    }
    const bool readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
    if (!readOnly) Storage::joinWriters();
    // A missing folder is created only for a writable open; a read-only open leaves it missing and
    // loads nothing from it.
    if (!exists && !readOnly) {
        DWORD error = 0;
        if (!Storage::makeDirectories(directory, error)) {
            SetLastError(error);
            return nullptr;
        }
    }
    StoreImpl* store = newStore(StoreKind::System);
    store->directory = directory;
    store->readOnly = readOnly;
    // The store reads its folder only here; files changed afterwards by other handles or processes
    // are not seen through this one.
    loadDirectory(*store);
    return store;
}

// Copies of the properties of one element for another.
void copyProperties(const Element& from, Element& to, bool onlyMissing)
{
    for (const auto& [id, value] : from.properties) {
        if (onlyMissing && to.properties.count(id) != 0) continue;
        to.properties[id] = value;
        to.persistedProperties[id] = value;
    }
}

Element* findExisting(StoreImpl& store, const Element& wanted)
{
    // A linear scan that compares whole encodings and skips removed elements.
    for (Element* element : store.elements)
        if (!element->removed && element->sameEncoding(wanted.pbCertEncoded, wanted.cbCertEncoded)) return element;
    return nullptr;
}

// release drops the store's reference, so the element is freed only if no caller holds it. The
// store's files are not touched here.
void markRemoved(StoreImpl& store, Element* element)
{
    element->removed = true;
    store.elements.erase(std::find(store.elements.begin(), store.elements.end(), element));
    release(element);
}

// --- key-provider info layout in a caller's buffer ---

std::size_t alignUp(std::size_t value, std::size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Called twice: with null it returns the size, and then with a buffer of at least that size it
// writes. Both passes compute the same offsets: the structure, the aligned parameter array, each
// parameter's data, the container text aligned for wchar_t, and the provider text. Every pointer
// in the result points inside `out`.
std::size_t layoutKeyProvInfo(const KeyProvInfo& info, BYTE* out)
{
    std::size_t size = sizeof(CRYPT_KEY_PROV_INFO);
    const std::size_t paramsAt = alignUp(size, alignof(CRYPT_KEY_PROV_PARAM));
    size = paramsAt + info.params.size() * sizeof(CRYPT_KEY_PROV_PARAM);
    std::vector<std::size_t> dataAt;
    for (const auto& param : info.params) {
        dataAt.push_back(size);
        size += param.data.size();
    }
    const std::size_t containerAt = alignUp(size, alignof(wchar_t));
    size = containerAt + (info.container.size() + 1) * sizeof(wchar_t);
    // The provider follows the container directly; the container is a whole count of wchar_t, so
    // this offset stays aligned.
    const std::size_t providerAt = size;
    if (info.hasProvider) size += (info.provider.size() + 1) * sizeof(wchar_t);
    if (out == nullptr) return size;

    // Zeroed first, so pwszProvName is null when there is no provider.
    std::memset(out, 0, size);
    auto* result = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(out);
    auto* params = reinterpret_cast<CRYPT_KEY_PROV_PARAM*>(out + paramsAt);
    for (std::size_t i = 0; i < info.params.size(); ++i) {
        params[i].dwParam = info.params[i].param;
        params[i].dwFlags = info.params[i].flags;
        params[i].cbData = static_cast<DWORD>(info.params[i].data.size());
        params[i].pbData = info.params[i].data.empty() ? nullptr : out + dataAt[i];
        if (!info.params[i].data.empty()) std::memcpy(out + dataAt[i], info.params[i].data.data(), info.params[i].data.size());
    }
    auto* container = reinterpret_cast<wchar_t*>(out + containerAt);
    std::wmemcpy(container, info.container.c_str(), info.container.size() + 1);
    result->pwszContainerName = container;
    if (info.hasProvider) {
        auto* provider = reinterpret_cast<wchar_t*>(out + providerAt);
        std::wmemcpy(provider, info.provider.c_str(), info.provider.size() + 1);
        result->pwszProvName = provider;
    }
    result->dwProvType = info.providerType;
    result->dwFlags = info.flags;
    result->cProvParam = static_cast<DWORD>(info.params.size());
    result->rgProvParam = info.params.empty() ? nullptr : params;
    result->dwKeySpec = info.keySpec;
    return size;
}

// A null container becomes empty text. A null provider sets hasProvider false, so an absent
// provider stays distinct from an empty one. Parameter data is copied only where pbData is set,
// and a null parameter array gives no parameters whatever the count.
KeyProvInfo fromStructure(const CRYPT_KEY_PROV_INFO& given)
{
    KeyProvInfo info;
    info.container = given.pwszContainerName != nullptr ? given.pwszContainerName : L"";
    info.hasProvider = given.pwszProvName != nullptr;
    if (info.hasProvider) info.provider = given.pwszProvName;
    info.providerType = given.dwProvType;
    info.flags = given.dwFlags;
    info.keySpec = given.dwKeySpec;
    for (DWORD i = 0; i < given.cProvParam && given.rgProvParam != nullptr; ++i) {
        const CRYPT_KEY_PROV_PARAM& param = given.rgProvParam[i];
        KeyProvParam copy;
        copy.param = param.dwParam;
        copy.flags = param.dwFlags;
        if (param.pbData != nullptr) copy.data.assign(param.pbData, param.pbData + param.cbData);
        info.params.push_back(std::move(copy));
    }
    return info;
}

// Copies `size` bytes to the caller's buffer with the usual size-query rules.
BOOL answer(const void* bytes, std::size_t size, void* out, DWORD* outLength)
{
    // A null buffer only reports the size. A buffer too small gets ERROR_MORE_DATA along with the
    // size needed. Otherwise the bytes are copied, and the length reports the size written.
    if (out == nullptr) {
        *outLength = static_cast<DWORD>(size);
        return TRUE;
    }
    if (*outLength < size) {
        *outLength = static_cast<DWORD>(size);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(out, bytes, size);
    *outLength = static_cast<DWORD>(size);
    return TRUE;
}

}  // namespace

// Recursive, because functions that hold it call others that take it again;
// CertAddCertificateContextToStore, for example, calls x509Of.
std::recursive_mutex& lock()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// Found by address, and the length must also equal the element's cbCertEncoded. The returned
// pointer shares ownership, so the bytes outlive the element.
std::shared_ptr<const unsigned char[]> shareEncoding(const unsigned char* der, std::size_t length)
{
    std::lock_guard guard(lock());
    const auto found = liveEncodings().find(der);
    if (found == liveEncodings().end() || found->second->cbCertEncoded != length) return nullptr;
    return found->second->encoding;
}

// Decoded on the first request and kept until the element is freed. If decoding fails the pointer
// stays null and the next call tries again; the OpenSSL error queue is cleared either way.
X509* x509Of(PCCERT_CONTEXT context)
{
    std::lock_guard guard(lock());
    Element* element = elementOf(context);
    if (element == nullptr) return nullptr;
    if (element->x509 == nullptr) {
        std::size_t used = 0;
        element->x509 = decodeCertificate(element->pbCertEncoded, element->cbCertEncoded, used);
        ERR_clear_error();
    }
    return element->x509;
}

std::string sha1Of(PCCERT_CONTEXT context)
{
    std::lock_guard guard(lock());
    Element* element = elementOf(context);
    // A pointer that is not a live context gives an empty string.
    return element != nullptr ? element->thumbprint() : std::string();
}

// Reads the in-effect map. It returns false when the property is absent or its bytes do not
// deserialize.
bool keyProvInfoOf(PCCERT_CONTEXT context, KeyProvInfo& info)
{
    std::lock_guard guard(lock());
    Element* element = elementOf(context);
    if (element == nullptr) return false;
    const auto found = element->properties.find(CERT_KEY_PROV_INFO_PROP_ID);
    return found != element->properties.end() && deserialize(found->second, info);
}

// The in-effect value is set in every case. Only with persistIt does the persisted map change and
// the properties file get written; if that write fails, both maps keep the new value and `error`
// is set.
bool setKeyProvInfo(PCCERT_CONTEXT context, const KeyProvInfo& info, bool persistIt, DWORD& error)
{
    std::lock_guard guard(lock());
    Element* element = elementOf(context);
    if (element == nullptr) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    element->properties[CERT_KEY_PROV_INFO_PROP_ID] = serialize(info);
    if (!persistIt) return true;
    element->persistedProperties[CERT_KEY_PROV_INFO_PROP_ID] = serialize(info);
    return persistProperties(*element, error);
}

// Writes provider type, flags and key spec as little-endian 32-bit values, the container as
// narrowed length-prefixed text, one byte for hasProvider, the provider text (empty when absent),
// the parameter count, and then each parameter's id, flags and length-prefixed data. deserialize
// reads them back in the same order.
std::string serialize(const KeyProvInfo& info)
{
    std::string out;
    putU32(out, static_cast<std::uint32_t>(info.providerType));
    putU32(out, static_cast<std::uint32_t>(info.flags));
    putU32(out, static_cast<std::uint32_t>(info.keySpec));
    putBytes(out, narrow(info.container));
    out += static_cast<char>(info.hasProvider ? 1 : 0);
    putBytes(out, narrow(info.provider));
    putU32(out, static_cast<std::uint32_t>(info.params.size()));
    for (const auto& param : info.params) {
        putU32(out, static_cast<std::uint32_t>(param.param));
        putU32(out, static_cast<std::uint32_t>(param.flags));
        putBytes(out, std::string(param.data.begin(), param.data.end()));
    }
    return out;
}

// Builds the result aside and assigns it to `info` only after every field has been read, so a
// failure leaves `info` as it was. Bytes after the last parameter are not read.
bool deserialize(const std::string& bytes, KeyProvInfo& info)
{
    std::size_t at = 0;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint32_t keySpec = 0;
    std::uint32_t count = 0;
    std::string container;
    std::string provider;
    if (!getU32(bytes, at, type) || !getU32(bytes, at, flags) || !getU32(bytes, at, keySpec) ||
        !getBytes(bytes, at, container) || at >= bytes.size())
        return false;
    // The `at >= size` test above ensures this byte exists.
    const bool hasProvider = bytes[at++] != 0;
    if (!getBytes(bytes, at, provider) || !getU32(bytes, at, count)) return false;
    KeyProvInfo result;
    for (std::uint32_t i = 0; i < count; ++i) {
        KeyProvParam param;
        std::uint32_t id = 0;
        std::uint32_t paramFlags = 0;
        std::string data;
        if (!getU32(bytes, at, id) || !getU32(bytes, at, paramFlags) || !getBytes(bytes, at, data)) return false;
        param.param = id;
        param.flags = paramFlags;
        param.data.assign(data.begin(), data.end());
        result.params.push_back(std::move(param));
    }
    result.providerType = type;
    result.flags = flags;
    result.keySpec = keySpec;
    result.container = widen(container);
    result.hasProvider = hasProvider;
    result.provider = widen(provider);
    info = std::move(result);
    return true;
}

PCCERT_CONTEXT createContext(const BYTE* encoded, DWORD encodedLength)
{
    std::lock_guard guard(lock());
    Element* element = makeElement(encoded, encodedLength);
    if (element == nullptr) return nullptr;
    // A store of its own, which goes away with the context: no handle to that store exists, and
    // its one reference on the element becomes the caller's.
    StoreImpl* store = newStore(StoreKind::Memory);
    attach(store, element);
    // With no handle, CertDuplicateStore and CertCloseStore refuse this store, so nothing but the
    // context can end it.
    store->handles = 0;
    // With the vector empty, the store holds no reference; the element's single reference, set by
    // attach, becomes the caller's, and hCertStore still names the hidden store.
    store->elements.clear();
    return element;
}

bool storedWithContainer(const std::string& thumbprint, bool machine, const std::string& container)
{
    // The thumbprint's shape is checked before any path is built from it, so lower-case digits,
    // slashes or a wrong length never reach the file system.
    if (!isThumbprintFileName(thumbprint + ".cer", ".cer")) return false;
    for (const std::string& folder : systemStoreFolders()) {
        const std::string base = folder + "/" + thumbprint;
        std::string der;
        std::map<DWORD, std::string> properties;
        // Reads files directly instead of opening stores. Both files must read, the properties
        // must parse, and the certificate's bytes themselves are not checked.
        if (Storage::readFile(base + ".cer", der) && readPropertiesFile(base + ".props", properties) &&
            namesContainer(properties, machine, container))
            return true;
    }
    return false;
}

void removeLoneProperties()
{
    for (const std::string& folder : systemStoreFolders()) {
        const std::vector<std::string> names = Storage::listDirectory(folder);
        for (const std::string& name : names) {
            if (!isThumbprintFileName(name, ".props")) continue;
            // binary_search relies on the listing being sorted, which loadDirectory also assumes.
            // Removal errors are ignored, and the sweep goes on.
            if (std::binary_search(names.begin(), names.end(), name.substr(0, 40) + ".cer")) continue;
            DWORD error = 0;
            Storage::removeFile(folder + "/" + name, error);
        }
    }
}

HCERTSTORE openSystemStoreReadOnly(const std::string& name, DWORD location)
{
    std::lock_guard guard(lock());
    // Combined with read-only and open-existing, so a missing folder gives null with
    // ERROR_FILE_NOT_FOUND and nothing is created.
    return openSystemStore(name, location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG);
}

std::vector<PCCERT_CONTEXT> contextsOf(HCERTSTORE handle)
{
    // Each returned context carries a reference that the caller must release with
    // CertFreeCertificateContext. An unknown handle gives an empty vector.
    std::lock_guard guard(lock());
    std::vector<PCCERT_CONTEXT> out;
    StoreImpl* store = storeOf(handle);
    if (store == nullptr) return out;
    for (Element* element : store->elements) {
        ++element->references;
        out.push_back(element);
    }
    return out;
}

}  // namespace Qeth::Platform::Cert

std::shared_ptr<const unsigned char[]> Qeth::Platform::shareContextEncoding(const unsigned char* der, std::size_t length)
{
    return Cert::shareEncoding(der, length);
}

using namespace Qeth::Platform::Cert;
using Qeth::Platform::lastErrorInvalidArg;
using Qeth::Platform::narrow;

// Providers are compared as pointer values, the way the predefined CERT_STORE_PROV constants are.
// A memory store needs no `para`; a system store takes its name from wide or narrow text,
// depending on the provider. encodingType and the provider handle are not used.
HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD encodingType, HCRYPTPROV_LEGACY, DWORD flags, const void* para)
{
    QETH_FAULT_POINT("CertOpenStore", nullptr);
    (void)encodingType;
    std::lock_guard guard(lock());
    if (storeProvider == CERT_STORE_PROV_MEMORY) return newStore(StoreKind::Memory);
    if (storeProvider == CERT_STORE_PROV_SYSTEM_W || storeProvider == CERT_STORE_PROV_SYSTEM_A) {
        if (para == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        const std::string name = storeProvider == CERT_STORE_PROV_SYSTEM_W ? narrow(static_cast<const wchar_t*>(para))
                                                                          : std::string(static_cast<const char*>(para));
        return openSystemStore(name, flags);
    }
    // Other store providers (files, registry, PKCS#7 messages...) are not part of this layer.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY provider, LPCSTR subsystemProtocol)
{
    // Opens the named store of CURRENT_USER.
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, provider,
                         CERT_SYSTEM_STORE_CURRENT_USER, subsystemProtocol);
}

HCERTSTORE CertDuplicateStore(HCERTSTORE handle)
{
    std::lock_guard guard(lock());
    StoreImpl* store = storeOf(handle);
    // A store with no handles is refused. This covers a store kept only by its contexts after its
    // last close, and createContext's hidden stores.
    if (store == nullptr || store->handles == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ++store->handles;
    return store;
}

BOOL CertCloseStore(HCERTSTORE handle, DWORD flags)
{
    // A null handle counts as a successful close.
    if (handle == nullptr) return TRUE;
    std::lock_guard guard(lock());
    StoreImpl* store = storeOf(handle);
    if (store == nullptr || store->handles == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (--store->handles > 0) return TRUE;
    // Last handle: the store lets go of its certificates; contexts still held keep theirs.
    bool contextsInUse = false;
    std::vector<Element*> elements;
    // Swapped out first, so the store shows no elements while they are released.
    elements.swap(store->elements);
    // The extra count keeps the store alive through the loop. With handles already 0, releasing
    // the last element would otherwise delete the store before the loop and destroyStoreIfUnused
    // below are done.
    store->elementsAlive += 1;  // keep the store while releasing
    for (Element* element : elements) {
        // More than one reference means some caller still holds this context.
        if (element->references > 1) contextsInUse = true;
        release(element);
    }
    store->elementsAlive -= 1;
    destroyStoreIfUnused(store);
    // With CHECK_FLAG, FALSE and CRYPT_E_PENDING_CLOSE report contexts still in use, but the
    // handle is closed all the same.
    if ((flags & CERT_CLOSE_STORE_CHECK_FLAG) && contextsInUse) {
        SetLastError(CRYPT_E_PENDING_CLOSE);
        return FALSE;
    }
    return TRUE;
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD encodedLength)
{
    QETH_FAULT_POINT("CertCreateCertificateContext", nullptr);
    // The X509_ASN_ENCODING bit is required; PKCS_7_ASN_ENCODING alone is rejected.
    if ((encodingType & X509_ASN_ENCODING) == 0) {
        SetLastError(lastErrorInvalidArg);
        return nullptr;
    }
    return Qeth::Platform::Cert::createContext(encoded, encodedLength);
}

const void* CertCreateContext(DWORD contextType, DWORD encodingType, const BYTE* encoded, DWORD encodedLength,
                              DWORD, PCERT_CREATE_CONTEXT_PARA)
{
    QETH_FAULT_POINT("CertCreateContext", nullptr);
    // Only certificate contexts are made; the flags and the create parameters are not used.
    if (contextType != CERT_STORE_CERTIFICATE_CONTEXT || (encodingType & X509_ASN_ENCODING) == 0) {
        SetLastError(lastErrorInvalidArg);
        return nullptr;
    }
    return Qeth::Platform::Cert::createContext(encoded, encodedLength);
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context)
{
    std::lock_guard guard(lock());
    Element* element = elementOf(context);
    // Returns the same pointer with one more reference. A pointer that is not live gives null
    // without setting an error.
    if (element == nullptr) return nullptr;
    ++element->references;
    return element;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context)
{
    // Null is accepted as a no-op. Each call drops exactly one reference.
    if (context == nullptr) return TRUE;
    std::lock_guard guard(lock());
    Element* element = elementOf(context);
    if (element == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    release(element);
    return TRUE;
}

namespace {

// Next element of the store after `previous` (which is released) that satisfies `accept`.
template <typename Accept>
PCCERT_CONTEXT nextInStore(HCERTSTORE handle, PCCERT_CONTEXT previous, Accept accept)
{
    // For a valid call, the previous context's reference is released whether or not a next element
    // is found. A previous context that is not live fails with ERROR_INVALID_PARAMETER and is not
    // released.
    std::lock_guard guard(lock());
    StoreImpl* store = storeOf(handle);
    Element* previousElement = elementOf(previous);
    if (store == nullptr || (previous != nullptr && previousElement == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::size_t index = 0;
    if (previousElement != nullptr) {
        // By sequence, so that enumeration goes on after a certificate deleted on the way.
        // The elements are kept in sequence order, so the next one is found by halving.
        const std::uint64_t after = previousElement->owner == store ? previousElement->sequence : ~std::uint64_t{0};
        index = static_cast<std::size_t>(
            std::upper_bound(store->elements.begin(), store->elements.end(), after,
                             [](std::uint64_t sequence, const Element* element) { return sequence < element->sequence; }) -
            store->elements.begin());
        // Released only after the index is known, because the release can free the element whose
        // sequence was needed.
        release(previousElement);
    }
    for (; index < store->elements.size(); ++index) {
        Element* element = store->elements[index];
        if (!accept(*element)) continue;
        ++element->references;
        return element;
    }
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

bool blobEquals(const CRYPTOAPI_BLOB* blob, const std::string& bytes)
{
    // A null blob never matches. Zero-length values match without calling memcmp.
    return blob != nullptr && blob->cbData == bytes.size() &&
           (bytes.empty() || std::memcmp(blob->pbData, bytes.data(), bytes.size()) == 0);
}

bool blobEquals(const CRYPTOAPI_BLOB* blob, const CERT_NAME_BLOB& name)
{
    return blob != nullptr && blob->cbData == name.cbData &&
           (name.cbData == 0 || std::memcmp(blob->pbData, name.pbData, name.cbData) == 0);
}

}  // namespace

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous)
{
    return nextInStore(store, previous, [](const Element&) { return true; });
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD, DWORD, DWORD findType, const void* findPara,
                                          PCCERT_CONTEXT previous)
{
    QETH_FAULT_POINT("CertFindCertificateInStore", nullptr);
    // For the hash and name types, findPara is read as a CRYPTOAPI_BLOB. MD5 is computed afresh
    // for each element tested.
    const auto* blob = static_cast<const CRYPTOAPI_BLOB*>(findPara);
    switch (findType) {
    case CERT_FIND_ANY:
        return nextInStore(store, previous, [](const Element&) { return true; });
    case CERT_FIND_SHA1_HASH:
        return nextInStore(store, previous, [blob](const Element& e) { return blobEquals(blob, e.sha1Blob()); });
    case CERT_FIND_MD5_HASH:
        return nextInStore(store, previous, [blob](const Element& e) { return blobEquals(blob, md5Of(e)); });
    case CERT_FIND_SUBJECT_NAME:
        return nextInStore(store, previous, [blob](const Element& e) { return blobEquals(blob, e.info.Subject); });
    case CERT_FIND_ISSUER_NAME:
        return nextInStore(store, previous, [blob](const Element& e) { return blobEquals(blob, e.info.Issuer); });
    case CERT_FIND_EXISTING: {
        const auto* wanted = static_cast<PCCERT_CONTEXT>(findPara);
        if (wanted == nullptr) break;
        // The bytes are copied because nextInStore releases `previous` before matching. When the
        // wanted context is that previous one, its last reference could go, freeing the bytes.
        const std::vector<BYTE> der(wanted->pbCertEncoded, wanted->pbCertEncoded + wanted->cbCertEncoded);
        return nextInStore(store, previous, [der](const Element& e) { return e.sameEncoding(der.data(), static_cast<DWORD>(der.size())); });
    }
    default:
        break;
    }
    // Unsupported find types and a null wanted context still consume `previous`, as a search that
    // ends does.
    CertFreeCertificateContext(previous);
    SetLastError(lastErrorInvalidArg);
    return nullptr;
}

namespace {
// The current user's "Root" store (openSystemStore's folder for it).
bool isUsersRootStore(const StoreImpl& store)
{
    // Matches on the directory's ending. ".../CurrentUser/Root" matches and
    // ".../LocalMachine/Root" does not; canonicalStoreName turns "root" into "Root", so any
    // capitalisation used at open matches.
    static const std::string folder = "/CurrentUser/Root";
    return store.kind == StoreKind::System && store.directory.size() > folder.size() &&
           store.directory.compare(store.directory.size() - folder.size(), folder.size(), folder) == 0;
}
}  // namespace

BOOL CertAddCertificateContextToStore(HCERTSTORE handle, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* storeContext)
{
    // Cleared before the fault point, so every failure leaves the output null.
    if (storeContext != nullptr) *storeContext = nullptr;
    QETH_FAULT_POINT("CertAddCertificateContextToStore", FALSE);
    std::lock_guard guard(lock());
    StoreImpl* store = storeOf(handle);
    Element* source = elementOf(context);
    // The disposition must lie in the CERT_STORE_ADD_* range from NEW to NEWER_INHERIT_PROPERTIES.
    // A store that has no open handle is refused.
    if (store == nullptr || store->handles == 0 || source == nullptr || disposition < CERT_STORE_ADD_NEW ||
        disposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
        SetLastError(lastErrorInvalidArg);
        return FALSE;
    }
    if (store->readOnly) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    Element* existing = findExisting(*store, *source);
    // A new trusted root of the user's is the user's decision, asked with the certificate shown;
    // one already there asks nothing. Not confirmed: the add fails with the prompt's answer.
    if (existing == nullptr && isUsersRootStore(*store)) {
        const DWORD answer = Qeth::Platform::confirmTrustedRoot(x509Of(context), hexUpper(source->thumbprint()));
        if (answer != NO_ERROR) {
            SetLastError(answer);
            return FALSE;
        }
    }
    // A system store keeps one file per certificate: adding "always" replaces the stored one.
    const bool memoryStore = store->kind == StoreKind::Memory;
    // Set when the existing element's properties are to fill those the source lacks.
    bool inherit = false;
    if (existing != nullptr) {
        switch (disposition) {
        case CERT_STORE_ADD_NEW:
            SetLastError(CRYPT_E_EXISTS);
            return FALSE;
        // The existing element stays; only properties it lacks are taken from the source and
        // written out, and the existing context is what is returned.
        case CERT_STORE_ADD_USE_EXISTING: {
            copyProperties(*source, *existing, true);
            DWORD error = 0;
            if (!persistProperties(*existing, error)) {
                SetLastError(error);
                return FALSE;
            }
            if (storeContext != nullptr) {
                ++existing->references;
                *storeContext = existing;
            }
            return TRUE;
        }
        case CERT_STORE_ADD_NEWER:
        case CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES:
            // Compares NotBefore only: an equal or earlier source fails with CRYPT_E_EXISTS.
            if (CompareFileTime(&source->info.NotBefore, &existing->info.NotBefore) <= 0) {
                SetLastError(CRYPT_E_EXISTS);
                return FALSE;
            }
            inherit = disposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES;
            break;
        case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
            inherit = true;
            break;
        case CERT_STORE_ADD_ALWAYS:
            // A memory store keeps both copies. A system store, which has one file per thumbprint,
            // replaces the stored one.
            if (memoryStore) existing = nullptr;
            break;
        // REPLACE_EXISTING lands here: the existing element is replaced without inheriting
        // anything.
        default:
            break;
        }
    }
    // A new element is made from the source's bytes even when the source is already in this store;
    // the source context is left unchanged.
    Element* added = makeElement(source->pbCertEncoded, source->cbCertEncoded);
    if (added == nullptr) return FALSE;
    copyProperties(*source, *added, false);
    // The source's properties go in first and the existing element's only fill the gaps, so the
    // source's values win.
    if (existing != nullptr && inherit) copyProperties(*existing, *added, true);
    DWORD error = 0;
    // Files are written before anything changes in memory. On failure the store is unchanged, and
    // the unattached element is deleted directly. The file names come from the thumbprint, so a
    // replacement overwrites the existing element's files.
    if (!persist(*store, *added, error)) {
        delete added;
        SetLastError(error);
        return FALSE;
    }
    // markRemoved leaves the files alone, which now hold the new element's data.
    if (existing != nullptr) markRemoved(*store, existing);
    attach(store, added);
    if (storeContext != nullptr) {
        ++added->references;
        *storeContext = added;
    }
    return TRUE;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encodingType, const BYTE* encoded, DWORD encodedLength,
                                      DWORD disposition, PCCERT_CONTEXT* storeContext)
{
    // The temporary context is freed after the add. The add's error is saved across the free, so
    // the free cannot overwrite it.
    PCCERT_CONTEXT context = CertCreateCertificateContext(encodingType, encoded, encodedLength);
    if (context == nullptr) return FALSE;
    const BOOL added = CertAddCertificateContextToStore(store, context, disposition, storeContext);
    const DWORD error = GetLastError();
    CertFreeCertificateContext(context);
    SetLastError(error);
    return added;
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context)
{
    std::lock_guard guard(lock());
    Element* element = elementOf(context);
    if (element == nullptr) {
        SetLastError(lastErrorInvalidArg);
        return FALSE;
    }
    // For a live context, the caller's reference is released on every path below, whether the
    // delete succeeds or not.
    StoreImpl* store = element->owner;
    DWORD error = 0;
    BOOL result = TRUE;
    if (store == nullptr || element->removed) {
        // Already out of its store: nothing to delete.
    } else if (store->readOnly) {
        error = ERROR_ACCESS_DENIED;
        result = FALSE;
    } else if (!unpersist(*store, *element, error)) {
        result = FALSE;
    } else if (std::find(store->elements.begin(), store->elements.end(), element) != store->elements.end()) {
        // This also keeps the element alive through markRemoved, so the decrement and the final
        // release below act on live memory.
        ++element->references;  // markRemoved drops the store's reference
        markRemoved(*store, element);
        --element->references;
    }
    release(element);  // the caller's reference, always
    if (!result) SetLastError(error);
    return result;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, void* data, DWORD* dataLength)
{
    QETH_FAULT_POINT("CertGetCertificateContextProperty", FALSE);
    std::lock_guard guard(lock());
    Element* element = elementOf(context);
    if (element == nullptr || dataLength == nullptr) {
        SetLastError(lastErrorInvalidArg);
        return FALSE;
    }
    // The SHA-1 and MD5 values come from the encoding, not from the property maps.
    switch (propId) {
    case CERT_SHA1_HASH_PROP_ID:
        return answer(element->sha1, element->sha1Length, data, dataLength);
    case CERT_MD5_HASH_PROP_ID: {
        const std::string md5 = md5Of(*element);
        return answer(md5.data(), md5.size(), data, dataLength);
    }
    // The key spec is derived from KEY_PROV_INFO; without that property the call ends with
    // CRYPT_E_NOT_FOUND.
    case CERT_KEY_SPEC_PROP_ID: {
        KeyProvInfo info;
        const auto found = element->properties.find(CERT_KEY_PROV_INFO_PROP_ID);
        if (found == element->properties.end() || !deserialize(found->second, info)) break;
        const DWORD keySpec = info.keySpec;
        return answer(&keySpec, sizeof keySpec, data, dataLength);
    }
    case CERT_KEY_PROV_INFO_PROP_ID: {
        KeyProvInfo info;
        const auto found = element->properties.find(propId);
        if (found == element->properties.end() || !deserialize(found->second, info)) break;
        // This property needs its own size-query handling, because the answer is laid out with
        // pointers into the caller's buffer rather than copied as bytes.
        const std::size_t size = layoutKeyProvInfo(info, nullptr);
        if (data == nullptr) {
            *dataLength = static_cast<DWORD>(size);
            return TRUE;
        }
        if (*dataLength < size) {
            *dataLength = static_cast<DWORD>(size);
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        layoutKeyProvInfo(info, static_cast<BYTE*>(data));
        *dataLength = static_cast<DWORD>(size);
        return TRUE;
    }
    default: {
        // Any other id returns the raw bytes that CertSetCertificateContextProperty stored.
        const auto found = element->properties.find(propId);
        if (found == element->properties.end()) break;
        return answer(found->second.data(), found->second.size(), data, dataLength);
    }
    }
    SetLastError(CRYPT_E_NOT_FOUND);
    return FALSE;
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, DWORD flags, const void* data)
{
    QETH_FAULT_POINT("CertSetCertificateContextProperty", FALSE);
    std::lock_guard guard(lock());
    Element* element = elementOf(context);
    // The hash and key-spec ids are derived values and cannot be set; neither can id 0.
    if (element == nullptr || propId == 0 || propId == CERT_SHA1_HASH_PROP_ID || propId == CERT_MD5_HASH_PROP_ID ||
        propId == CERT_KEY_SPEC_PROP_ID) {
        SetLastError(lastErrorInvalidArg);
        return FALSE;
    }
    std::optional<std::string> value;
    // KEY_PROV_INFO is converted to its serialized form, which owns its texts. Other ids are read
    // as a CRYPT_DATA_BLOB, and null data deletes the property.
    if (data != nullptr && propId == CERT_KEY_PROV_INFO_PROP_ID) {
        value = serialize(fromStructure(*static_cast<const CRYPT_KEY_PROV_INFO*>(data)));
    } else if (data != nullptr) {
        const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
        // A blob with null pbData is stored as an empty value, not as a deletion.
        value = std::string(reinterpret_cast<const char*>(blob->pbData), blob->pbData == nullptr ? 0 : blob->cbData);
    }
    const auto put = [&](std::map<DWORD, std::string>& properties) {
        if (value)
            properties[propId] = *value;
        else
            properties.erase(propId);
    };
    put(element->properties);
    // With CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG the change lives in memory; the files keep theirs.
    if (flags & CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG) return TRUE;
    // A snapshot for rollback: if the write fails, the persisted map is restored while the
    // in-effect map keeps the new value. With IGNORE_PERSIST_ERROR, both maps keep the new value
    // even though the file was not written.
    const std::map<DWORD, std::string> before = element->persistedProperties;
    put(element->persistedProperties);
    DWORD error = 0;
    if (!persistProperties(*element, error) && (flags & CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG) == 0) {
        element->persistedProperties = before;
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT context, DWORD propId)
{
    std::lock_guard guard(lock());
    Element* element = elementOf(context);
    if (element == nullptr) return 0;
    // Forms a sorted set of ids: SHA-1 and MD5 always, the stored ids, and KEY_SPEC whenever
    // KEY_PROV_INFO is present. The call returns the smallest id above propId, so 0 starts the
    // walk and the last id ends it with 0 and CRYPT_E_NOT_FOUND.
    std::set<DWORD> ids{CERT_SHA1_HASH_PROP_ID, CERT_MD5_HASH_PROP_ID};
    for (const auto& entry : element->properties) ids.insert(entry.first);
    if (ids.count(CERT_KEY_PROV_INFO_PROP_ID) != 0) ids.insert(CERT_KEY_SPEC_PROP_ID);
    const auto next = ids.upper_bound(propId);
    if (next == ids.end()) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return 0;
    }
    return *next;
}
