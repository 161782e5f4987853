#include "platform/crypt32/DecodedCertificates.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace Qeth::Platform {

namespace {

struct Decoded {
    X509* certificate = nullptr;
    std::size_t used = 0;
};

// Keyed by the whole given bytes: the same bytes always decode to the same certificate.
struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, Decoded> entries;
    void clear()
    {
        for (auto& [bytes, decoded] : entries) X509_free(decoded.certificate);
        entries.clear();
    }
};

// A bound on what one process keeps; past it the cache starts afresh (the certificates handed out
// stay with their holders).
constexpr std::size_t maximumEntries = 20000;

// Never destroyed: OpenSSL may have cleaned up before the process's static objects go.
Cache& cache()
{
    static auto* instance = new Cache();
    return *instance;
}

}  // namespace

X509* decodeCertificate(const unsigned char* der, std::size_t length, std::size_t& used)
{
    used = 0;
    if (der == nullptr || length == 0) return nullptr;
    std::string key(reinterpret_cast<const char*>(der), length);
    Cache& shared = cache();
    {
        std::lock_guard guard(shared.mutex);
        const auto found = shared.entries.find(key);
        if (found != shared.entries.end() && X509_up_ref(found->second.certificate) == 1) {
            used = found->second.used;
            return found->second.certificate;
        }
    }
    const unsigned char* cursor = der;
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(length));
    if (certificate == nullptr) return nullptr;
    used = static_cast<std::size_t>(cursor - der);
    std::lock_guard guard(shared.mutex);
    if (shared.entries.size() >= maximumEntries) shared.clear();
    if (X509_up_ref(certificate) == 1) {
        const auto [position, added] = shared.entries.emplace(std::move(key), Decoded{certificate, used});
        if (!added) X509_free(certificate);
    }
    return certificate;
}

}  // namespace Qeth::Platform
