#pragma once

#include <cstdint>
#include <string>

namespace Qeth::Extension {

// The ICP-Brasil certificate type, read from the certificate's policies.
enum class CertificateType : std::uint8_t {
    A1 = 0,
    A2 = 1,
    A3 = 2,
    A4 = 3,
    S1 = 4,
    S2 = 5,
    S3 = 6,
    S4 = 7,
    T3 = 8,
    T4 = 9,
    A_CF_e_SAT = 10,
    DESCONHECIDO = 11,
};

// The type's name ("A3", "A_CF_e_SAT", ...); "DESCONHECIDO" for any value outside A1..A_CF_e_SAT.
std::string certificateTypeToString(CertificateType type);

}  // namespace Qeth::Extension
