// The allow-list of complement libraries: the SHA-256 values that the build accepts.
#pragma once

#include <cstdint>

namespace Qeth::Extension::Build {

// SHA-256 (upper-case hexadecimal) of every complement library that may be written and loaded,
// ended by a null entry. The build generates it from QETH_COMPLEMENT_SHA256 into a library of
// its own, linked after the host's code, so that an executable of the tests may define its own
// list (of the scanner libraries that the tests build) in one of its objects instead.
extern const char* const complementSha256[];

// The longest complement library a download may bring, in bytes, and the longest time the
// download of one file may take, in milliseconds; defined beside the list (a test executable's
// object defines all three).
extern const std::uint64_t complementMaxBytes;
extern const std::uint32_t complementDownloadMilliseconds;

}  // namespace Qeth::Extension::Build
