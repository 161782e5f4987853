// Fuzz target: the PKCS#7 reader (PEM or DER, signed or signed-and-enveloped data) and the PEM
// certificate reader of the host's utilities, over the same input.
#include "extension/Utilities.h"
#include "fuzz/FuzzEnvironment.h"

#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Qeth::Fuzz::Environment environment;
    try {
        for (const Qeth::Extension::Certificado& certificate : readPkcs7Certificates(Qeth::Base::ByteBuffer(data, size))) {
            certificate.obtemThumbprint();
            certificate.obtemSujeito().obtemNomeComum();
        }
    } catch (const std::exception&) {
    }
    try {
        Qeth::Extension::Utilities::pemToDer(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
    }
    environment.takeLogMessages();
    return 0;
}
