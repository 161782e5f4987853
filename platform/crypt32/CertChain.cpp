// The chain engine: one simple chain from a certificate up to a self-signed root, with the trust
// bits of CryptoAPI per element and for the chain.
#include "platform/crypt32/CertInternal.h"
#include "platform/crypt32/CaBundle.h"
#include "platform/Internal.h"
#include "platform/crypt32/CertificateLayout.h"
#include "platform/crypt32/CryptStorage.h"
#include "platform/crypt32/DecodedCertificates.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>

namespace {

using namespace Qeth::Platform;

constexpr std::size_t maximumChainLength = 20;

// The chain context with the memory behind its pointers.
struct ChainBlock : CERT_CHAIN_CONTEXT {
    long references = 1;
    CERT_SIMPLE_CHAIN simple {};
    PCERT_SIMPLE_CHAIN simpleChains[1] {};
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<PCERT_CHAIN_ELEMENT> elementPointers;
};

std::mutex chainsMutex;
std::set<const void*>& liveChains()
{
    static std::set<const void*> live;
    return live;
}

// The DER of the subject name of a certificate's DER, found without decoding the certificate;
// empty when the bytes are not laid out as a certificate.
std::string subjectNameOf(const std::string& der)
{
    Cert::CertificateLayout layout;
    Cert::readCertificateLayout(reinterpret_cast<const unsigned char*>(der.data()), der.size(), layout);
    if (layout.subject.data == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(layout.subject.data), layout.subject.size);
}

std::string sha1Of(const std::string& bytes)
{
    // Fetched once: EVP_sha1() would look the algorithm up again for every certificate.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, fetched != nullptr ? fetched : EVP_sha1(), nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// The machine's trusted CA certificates, read once and indexed by subject name; each one is
// decoded only when a chain first looks at it (most chains never reach the bundle). Never
// destroyed: its contexts must not be released after the stores' own state.
class Bundle {
public:
    struct Entry {
        std::string der;
        std::string sha1;
        PCCERT_CONTEXT context = nullptr;  // made on first use
    };

    Bundle()
    {
        for (std::string& der : Cert::caBundleCertificates(Cert::systemCaBundle)) {
            Entry entry;
            entry.der = std::move(der);
            const std::string subject = subjectNameOf(entry.der);
            if (subject.empty()) continue;
            entry.sha1 = sha1Of(entry.der);
            bySubject[subject].push_back(entries.size());
            entries.push_back(std::move(entry));
        }
    }

    // SHA-1 of every certificate of the bundle.
    std::set<std::string> thumbprints() const
    {
        std::set<std::string> all;
        for (const Entry& entry : entries) all.insert(entry.sha1);
        return all;
    }

    // The certificates whose subject is `name`, in bundle order; those that cannot be decoded are left out.
    std::vector<std::pair<std::string, PCCERT_CONTEXT>> withSubject(const std::string& name)
    {
        std::vector<std::pair<std::string, PCCERT_CONTEXT>> found;
        const auto named = bySubject.find(name);
        if (named == bySubject.end()) return found;
        std::lock_guard guard(mutex);
        for (const std::size_t index : named->second) {
            Entry& entry = entries[index];
            if (entry.context == nullptr)
                entry.context = Cert::createContext(reinterpret_cast<const BYTE*>(entry.der.data()),
                                                    static_cast<DWORD>(entry.der.size()));
            if (entry.context != nullptr) found.emplace_back(entry.sha1, entry.context);
        }
        return found;
    }

private:
    std::vector<Entry> entries;
    std::map<std::string, std::vector<std::size_t>> bySubject;
    std::mutex mutex;
};

Bundle& bundle()
{
    static auto* instance = new Bundle();
    return *instance;
}

struct Candidates {
    std::vector<PCCERT_CONTEXT> all;  // one reference each
    std::map<std::string, std::vector<PCCERT_CONTEXT>> bySubject;  // the same, by subject name DER
    std::set<std::string> trusted;    // SHA-1 of the trusted roots

    ~Candidates()
    {
        for (PCCERT_CONTEXT context : all) CertFreeCertificateContext(context);
    }

    void addStore(HCERTSTORE store, bool trustedRoots)
    {
        if (store == nullptr) return;
        for (PCCERT_CONTEXT context : Cert::contextsOf(store)) {
            if (trustedRoots) trusted.insert(Cert::sha1Of(context));
            all.push_back(context);
            const CERT_NAME_BLOB& subject = context->pCertInfo->Subject;
            bySubject[std::string(reinterpret_cast<const char*>(subject.pbData), subject.cbData)].push_back(context);
        }
    }

    void addSystemStore(const char* name, DWORD location, bool trustedRoots)
    {
        HCERTSTORE store = Cert::openSystemStoreReadOnly(name, location);
        addStore(store, trustedRoots);
        if (store != nullptr) CertCloseStore(store, 0);
    }

    const std::vector<PCCERT_CONTEXT>& withSubject(const std::string& name) const
    {
        static const std::vector<PCCERT_CONTEXT> none;
        const auto named = bySubject.find(name);
        return named == bySubject.end() ? none : named->second;
    }
};

// What the folders of the CA and Root stores of both locations look like now: a file added,
// replaced or removed changes its folder's time.
std::string storeFoldersState()
{
    std::string state = Storage::certStoresRoot();
    for (const char* location : {"CurrentUser", "LocalMachine"}) {
        for (const char* name : {"CA", "Root"}) {
            struct stat info {};
            const std::string folder = Storage::certStoresRoot() + "/" + location + "/" + name;
            if (::stat(folder.c_str(), &info) != 0) {
                state += "|-";
                continue;
            }
            state += "|" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
                     std::to_string(info.st_mtim.tv_nsec);
        }
    }
    return state;
}

// The issuers that every chain may use from the CA and Root stores of both locations (read once per
// process and again only when a store folder changed), with the thumbprints of the system CA
// bundle among the trusted roots; the bundle's certificates themselves come from bundle().
std::shared_ptr<const Candidates> systemCandidates()
{
    static std::mutex cacheMutex;
    // Never destroyed: the contexts it holds must not be released after the stores' own state.
    static auto* cache = new std::pair<std::string, std::shared_ptr<const Candidates>>();
    const std::string state = storeFoldersState();
    std::lock_guard guard(cacheMutex);
    if (cache->second && cache->first == state) return cache->second;
    auto fresh = std::make_shared<Candidates>();
    for (const DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        fresh->addSystemStore("CA", location, false);
        fresh->addSystemStore("Root", location, true);
    }
    const std::set<std::string> bundled = bundle().thumbprints();
    fresh->trusted.insert(bundled.begin(), bundled.end());
    *cache = {state, fresh};
    return fresh;
}

bool sameName(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b)
{
    return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

bool isSelfIssued(PCCERT_CONTEXT context) { return sameName(context->pCertInfo->Issuer, context->pCertInfo->Subject); }

// Whether issuer's key verifies subject's signature. A certificate never changes under its SHA-1,
// so each pair is verified once per process: the chains of many certificates under one CA share
// the checks above their first link.
bool signedBy(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer)
{
    static std::mutex verifiedMutex;
    static std::map<std::pair<std::string, std::string>, bool> verifiedPairs;
    const std::pair<std::string, std::string> pair{Cert::sha1Of(subject), Cert::sha1Of(issuer)};
    const bool remembered = !pair.first.empty() && !pair.second.empty();
    if (remembered) {
        std::lock_guard guard(verifiedMutex);
        const auto known = verifiedPairs.find(pair);
        if (known != verifiedPairs.end()) return known->second;
    }
    EVP_PKEY* key = publicKeyOf(Cert::x509Of(issuer));
    const bool verified = key != nullptr && X509_verify(Cert::x509Of(subject), key) == 1;
    ERR_clear_error();
    if (remembered) {
        std::lock_guard guard(verifiedMutex);
        verifiedPairs.emplace(pair, verified);
    }
    return verified;
}

bool timeValid(PCCERT_CONTEXT context, const FILETIME& time)
{
    return CompareFileTime(&time, &context->pCertInfo->NotBefore) >= 0 &&
           CompareFileTime(&time, &context->pCertInfo->NotAfter) <= 0;
}

// The authority key identifier of the subject equals the subject key identifier of the issuer.
bool keyIdentifiersMatch(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer)
{
    const ASN1_OCTET_STRING* authority = X509_get0_authority_key_id(Cert::x509Of(subject));
    const ASN1_OCTET_STRING* subjectKey = X509_get0_subject_key_id(Cert::x509Of(issuer));
    return authority != nullptr && subjectKey != nullptr && ASN1_OCTET_STRING_cmp(authority, subjectKey) == 0;
}

// The issuers one chain may use: those of the additional store, then the process-wide ones
// (shared, not copied for each chain).
struct ChainCandidates {
    const Candidates& additional;
    const Candidates& system;

    bool isTrusted(const std::string& sha1) const
    {
        return additional.trusted.count(sha1) != 0 || system.trusted.count(sha1) != 0;
    }
};

// Among the certificates named as the issuer, the one that signed it, is valid at the time, is
// trusted and whose key identifier matches, in that order of weight.
PCCERT_CONTEXT bestIssuer(PCCERT_CONTEXT subject, const std::vector<PCCERT_CONTEXT>& chain, const ChainCandidates& candidates,
                          const FILETIME& time, bool& cyclic)
{
    PCCERT_CONTEXT best = nullptr;
    int bestScore = -1;
    std::set<std::string> seen;
    const auto consider = [&](PCCERT_CONTEXT candidate, const std::string& sha1) {
        if (!seen.insert(sha1).second) return;
        const bool inChain =
            std::any_of(chain.begin(), chain.end(), [&](PCCERT_CONTEXT c) { return Cert::sha1Of(c) == sha1; });
        if (inChain) {
            cyclic = true;
            return;
        }
        const int score = (signedBy(subject, candidate) ? 8 : 0) + (timeValid(candidate, time) ? 4 : 0) +
                          (candidates.isTrusted(sha1) ? 2 : 0) + (keyIdentifiersMatch(subject, candidate) ? 1 : 0);
        if (score > bestScore) {
            best = candidate;
            bestScore = score;
        }
    };
    const CERT_NAME_BLOB& issuerName = subject->pCertInfo->Issuer;
    const std::string issuer(reinterpret_cast<const char*>(issuerName.pbData), issuerName.cbData);
    for (const Candidates* pool : {&candidates.additional, &candidates.system})
        for (PCCERT_CONTEXT candidate : pool->withSubject(issuer)) consider(candidate, Cert::sha1Of(candidate));
    for (const auto& [sha1, candidate] : bundle().withSubject(issuer)) consider(candidate, sha1);
    return best;
}

// cA FALSE in the basic constraints of an issuer, or a path longer than its pathLenConstraint.
bool basicConstraintsViolated(PCCERT_CONTEXT issuer, std::size_t intermediatesBelow)
{
    X509* x509 = Cert::x509Of(issuer);
    int critical = 0;
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x509, NID_basic_constraints, &critical, nullptr));
    if (constraints == nullptr) return false;
    bool violated = !constraints->ca;
    if (!violated && constraints->pathlen != nullptr) {
        const long limit = ASN1_INTEGER_get(constraints->pathlen);
        violated = limit >= 0 && intermediatesBelow > static_cast<std::size_t>(limit);
    }
    BASIC_CONSTRAINTS_free(constraints);
    return violated;
}

}  // namespace

BOOL CertGetCertificateChain(HCERTCHAINENGINE, PCCERT_CONTEXT certificate, LPFILETIME time, HCERTSTORE additionalStore,
                             PCERT_CHAIN_PARA chainPara, DWORD flags, LPVOID, PCCERT_CHAIN_CONTEXT* chainContext)
{
    QETH_FAULT_POINT("CertGetCertificateChain", FALSE);
    if (chainContext != nullptr) *chainContext = nullptr;
    if (chainContext == nullptr || chainPara == nullptr || Cert::x509Of(certificate) == nullptr) {
        SetLastError(lastErrorInvalidArg);
        return FALSE;
    }
    FILETIME when {};
    if (time != nullptr)
        when = *time;
    else
        GetSystemTimeAsFileTime(&when);

    Candidates additional;
    additional.addStore(additionalStore, false);
    // Holds the process-wide issuers alive for this chain, even if a store folder changes meanwhile.
    const std::shared_ptr<const Candidates> system = systemCandidates();
    const ChainCandidates candidates{additional, *system};

    std::vector<PCCERT_CONTEXT> chain{certificate};
    bool cyclic = false;
    bool complete = false;
    while (chain.size() < maximumChainLength) {
        PCCERT_CONTEXT top = chain.back();
        if (isSelfIssued(top)) {
            complete = true;
            break;
        }
        PCCERT_CONTEXT issuer = bestIssuer(top, chain, candidates, when, cyclic);
        if (issuer == nullptr) break;
        chain.push_back(issuer);
    }

    const bool revocationAsked = (flags & (CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN)) != 0;
    auto* block = new ChainBlock();
    block->elements.resize(chain.size());
    DWORD chainErrors = 0;
    std::size_t intermediatesBelow = 0;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        CERT_CHAIN_ELEMENT& element = block->elements[i];
        element.cbSize = sizeof(CERT_CHAIN_ELEMENT);
        element.pCertContext = CertDuplicateCertificateContext(chain[i]);
        DWORD errors = 0;
        DWORD info = 0;
        if (!timeValid(chain[i], when)) errors |= CERT_TRUST_IS_NOT_TIME_VALID;
        const bool last = i + 1 == chain.size();
        if (!last) {
            if (!signedBy(chain[i], chain[i + 1])) errors |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
            info |= CERT_TRUST_HAS_NAME_MATCH_ISSUER;
            if (keyIdentifiersMatch(chain[i], chain[i + 1])) info |= CERT_TRUST_HAS_KEY_MATCH_ISSUER;
            if (revocationAsked) errors |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
        } else if (complete) {
            if (signedBy(chain[i], chain[i]))
                info |= CERT_TRUST_IS_SELF_SIGNED;
            else
                errors |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
            if (!candidates.isTrusted(Cert::sha1Of(chain[i]))) errors |= CERT_TRUST_IS_UNTRUSTED_ROOT;
        } else if (revocationAsked) {
            errors |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
        }
        if (i > 0) {
            if (basicConstraintsViolated(chain[i], intermediatesBelow)) errors |= CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
            if (!isSelfIssued(chain[i])) ++intermediatesBelow;
        }
        element.TrustStatus = {errors, info};
        chainErrors |= errors;
        block->elementPointers.push_back(&element);
    }
    if (!complete) chainErrors |= CERT_TRUST_IS_PARTIAL_CHAIN;
    if (cyclic && !complete) chainErrors |= CERT_TRUST_IS_CYCLIC;

    CERT_SIMPLE_CHAIN& simple = block->simple;
    simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
    simple.TrustStatus = {chainErrors, 0};
    simple.cElement = static_cast<DWORD>(block->elements.size());
    simple.rgpElement = block->elementPointers.data();
    block->simpleChains[0] = &simple;
    block->cbSize = sizeof(CERT_CHAIN_CONTEXT);
    block->TrustStatus = {chainErrors, 0};
    block->cChain = 1;
    block->rgpChain = block->simpleChains;
    {
        std::lock_guard guard(chainsMutex);
        liveChains().insert(static_cast<CERT_CHAIN_CONTEXT*>(block));
    }
    *chainContext = block;
    return TRUE;
}

PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT chainContext)
{
    std::lock_guard guard(chainsMutex);
    if (chainContext == nullptr || liveChains().count(chainContext) == 0) return nullptr;
    ++static_cast<ChainBlock*>(const_cast<CERT_CHAIN_CONTEXT*>(chainContext))->references;
    return chainContext;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chainContext)
{
    ChainBlock* block = nullptr;
    {
        std::lock_guard guard(chainsMutex);
        if (chainContext == nullptr || liveChains().count(chainContext) == 0) return;
        block = static_cast<ChainBlock*>(const_cast<CERT_CHAIN_CONTEXT*>(chainContext));
        if (--block->references > 0) return;
        liveChains().erase(chainContext);
    }
    for (CERT_CHAIN_ELEMENT& element : block->elements) CertFreeCertificateContext(element.pCertContext);
    delete block;
}
