/*
 * Opens a CryptoAPI system store chosen by a name index and a location index, or an empty memory
 * store, and hands the handle to a Store that owns it. The name is checked before the location, so
 * a call with both out of range reports the name's error.
 */
#include "x509/StoreFactory.h"

#include "x509/X509Messages.h"

namespace Qeth::X509 {

namespace {
// Indexed by StoreLocation's values, so the order must follow that enum: index 3 opens with
// CERT_SYSTEM_STORE_LOCAL_MACHINE.
constexpr std::array<DWORD, 8> locationFlags{
    CERT_SYSTEM_STORE_CURRENT_USER,  CERT_SYSTEM_STORE_CURRENT_USER_GROUP_POLICY,
    CERT_SYSTEM_STORE_CURRENT_SERVICE, CERT_SYSTEM_STORE_LOCAL_MACHINE,
    CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE, CERT_SYSTEM_STORE_LOCAL_MACHINE_GROUP_POLICY,
    CERT_SYSTEM_STORE_SERVICES, CERT_SYSTEM_STORE_USERS,
};
}  // namespace

std::shared_ptr<Store> StoreFactory::from(int storeName, int storeLocation)
{
    if (storeName < 0 || storeName >= static_cast<int>(storeNames.size()))
        Base::raise(Messages::STORE_LOCATION_INVALID, -10502, "Qeth::X509::StoreFactory::from", 19);
    if (storeLocation < 0 || storeLocation >= static_cast<int>(locationFlags.size()))
        Base::raise(Messages::STORE_SYSTEM_STORE_INVALID, -10503, "Qeth::X509::StoreFactory::from", 21);

    wchar_t name[100] = {};
    std::size_t converted = 0;
    const std::string& narrow = storeNames[storeName];
    // The system store provider takes a wide name, so the ASCII name from storeNames is widened
    // into name first.
    mbstowcs_s(&converted, name, 100, narrow.c_str(), narrow.size());
    HCERTSTORE handle = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                      locationFlags[storeLocation] | CERT_STORE_SHARE_CONTEXT_FLAG, name);
    if (handle == nullptr) Base::raise(Messages::STORE_OPEN, -10503, "Qeth::X509::StoreFactory::from", 29);
    return std::make_shared<Store>(handle);
}

std::shared_ptr<Store> StoreFactory::fromMemory()
{
    // A memory store starts empty and exists only as long as its handle.
    HCERTSTORE handle = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (handle == nullptr) Base::raise(Messages::STORE_OPEN, -10503, "Qeth::X509::StoreFactory::fromMemory", 36);
    return std::make_shared<Store>(handle);
}

}  // namespace Qeth::X509
