// Opens the Windows system certificate stores and memory stores.
#pragma once

#include "x509/Store.h"

#include <array>
#include <memory>
#include <string>

namespace Qeth::X509 {

// System stores by index; storeNames gives each one's name.
enum class StoreName : int { MY = 0, ROOT = 1, TRUST = 2, CA = 3, ADDRESS_BOOK = 4 };
inline const std::array<std::string, 5> storeNames{"MY", "Root", "Trust", "CA", "AddressBook"};

// Store locations by index, each opened with its CERT_SYSTEM_STORE_* flag.
enum class StoreLocation : int {
    CURRENT_USER = 0,
    CURRENT_USER_GROUP_POLICY = 1,
    CURRENT_SERVICE = 2,
    LOCAL_MACHINE = 3,
    LOCAL_MACHINE_ENTERPRISE = 4,
    LOCAL_MACHINE_GROUP_POLICY = 5,
    SERVICES = 6,
    USERS = 7,
};

class StoreFactory {
public:
    // Raises "store.locationInvalid" for a name outside 0..4, then "store.systemStoreInvalid" for a
    // location outside 0..7, and "store.open" when the store cannot be opened.
    static std::shared_ptr<Store> from(int storeName, int storeLocation);
    static std::shared_ptr<Store> from(StoreName storeName, StoreLocation storeLocation)
    {
        return from(static_cast<int>(storeName), static_cast<int>(storeLocation));
    }
    // A new empty store in memory.
    static std::shared_ptr<Store> fromMemory();
};

}  // namespace Qeth::X509
