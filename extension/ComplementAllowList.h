// The allow-list of complement libraries: the SHA-256 values that the build accepts.
#pragma once

namespace Qeth::Extension::Build {

// SHA-256 (upper-case hexadecimal) of every complement library that may be written and loaded,
// ended by a null entry. The build generates it from QETH_COMPLEMENT_SHA256 into a library of
// its own, linked after the host's code, so that an executable of the tests may define its own
// list (of the scanner libraries that the tests build) in one of its objects instead.
extern const char* const complementSha256[];

}  // namespace Qeth::Extension::Build
