// Key containers that nobody could find again yet. A program that makes a key pair and hands its
// container's name on only at the end (the host's answer to a request for a key pair) lets the
// layer mark the containers it makes in between: from beginPendingKeyContainers on, every container
// that CryptAcquireContext makes with CRYPT_NEWKEYSET in a software provider is marked before its
// folder exists ("<scope folder>/.<container>.pending", see platform/crypt32/CryptStorage.h);
// commitPendingKeyContainers drops the marks once the names are handed on. A mark that is never
// dropped (the process was killed, or it never handed the name on) makes the next writer of the
// data root that finds no other writer alive remove the container with its key.
#pragma once

namespace Qeth::Platform {

void beginPendingKeyContainers();
// Drops the marks this process wrote since; containers made afterwards get none.
void commitPendingKeyContainers();

}  // namespace Qeth::Platform
