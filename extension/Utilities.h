// Small functions of the subsystems. The conversions and helpers are shared (Utilities.cpp); the
// complement allow-list and downloads belong to fingerprint capture (fingerprint/Utilities.cpp), the
// PKCS#7 reader to the certificates (certificate/Utilities.cpp), so that no other module links them.
#pragma once

#include "base/ByteBuffer.h"
#include "extension/certificate/Certificado.h"

#include <list>
#include <string>
#include <vector>

namespace Qeth::Extension::Utilities {

// Bytes as text in a DataFormat (HEXADECIMAL upper case, BASE64 one line); "" for no bytes.
std::string convertBinaryToString(int format, const Base::ByteBuffer& data);
Base::ByteBuffer convertStringToBinary(int format, const std::string& text);
// Removes the BEGIN and END lines of a PEM certificate or CRL and decodes the Base64 left.
Base::ByteBuffer pemToDer(const std::string& text);
// A fresh GUID as 36 upper-case characters without braces.
std::string generateGuid();
// The system's text of GetLastError(), as the system gives it; "" when there is no error.
std::string getLastErrorMessage();
// Replaces every occurrence of `from` (not empty); inserted text is not searched again.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);

// Fingerprint capture's own.
// The SHA-256 of every complement library that may be written and loaded (the build's allow-list,
// upper-case hexadecimal).
std::vector<std::string> complementAllowList();
// Whether the SHA-256 of the bytes is on the list (hexadecimal, either case).
bool isAllowedComplement(const Base::ByteBuffer& data, const std::vector<std::string>& allowedSha256);
// Downloads url into path unless path already holds an allowed library. The downloaded bytes are
// written (atomically) only when their SHA-256 is on the build's complement allow-list.
void downloadFileIfMissing(const std::string& url, const std::string& path);
// The same with the allow-list given (SHA-256 values in hexadecimal, either case).
void downloadFileIfMissing(const std::string& url, const std::string& path, const std::vector<std::string>& allowedSha256);

}  // namespace Qeth::Extension::Utilities

// The certificates' own: the certificates of a PEM or DER PKCS#7 (signed, or signed and enveloped,
// data), in order.
std::list<Qeth::Extension::Certificado> readPkcs7Certificates(const Qeth::Base::ByteBuffer& data);
