// OpenSSL's initialisation, run by the modules before their first use of OpenSSL.
#include "extension/host/HostModules.h"

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <mutex>

namespace Qeth::Extension {

// No configuration file is read; every algorithm is available, and the error texts are loaded.
void initialiseOpenSsl()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_no_config();
        OPENSSL_add_all_algorithms_noconf();
        OpenSSL_add_all_ciphers();
        OpenSSL_add_all_digests();
        ERR_load_crypto_strings();
    });
}

}  // namespace Qeth::Extension
