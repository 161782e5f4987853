/*
 * Names a certificate type by indexing a fixed eleven-name table with the enum's numeric value, so
 * DESCONHECIDO, at 11, lands past the table's end.
 */
#include "extension/certificate/CertificateType.h"

#include <array>

namespace Qeth::Extension {

std::string certificateTypeToString(CertificateType type)
{
    static const std::array<const char*, 11> names = {"A1", "A2", "A3", "A4", "S1", "S2",
                                                      "S3", "S4", "T3", "T4", "A_CF_e_SAT"};
    const auto index = static_cast<std::size_t>(type);
    return index < names.size() ? names[index] : "DESCONHECIDO";
}

}  // namespace Qeth::Extension
