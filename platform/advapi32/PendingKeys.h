// Key containers that nobody could find again yet. A program that makes a key pair and hands its
// container's name on only at the end (the host's answer to a request for a key pair) lets the
// layer mark the containers it makes: while a MarkingNewKeyContainers lives, every container that
// CryptAcquireContext makes with CRYPT_NEWKEYSET in a software provider is marked before its folder
// exists ("<scope folder>/.<container>.pending", see platform/crypt32/CryptStorage.h);
// commitPendingKeyContainers drops the marks once the names are handed on. A mark that is never
// dropped (the process was killed, or it never handed the name on) makes the next writer of the
// data root that finds no other writer alive remove the container with its key.
#pragma once

namespace Qeth::Platform {

class MarkingNewKeyContainers {
public:
    MarkingNewKeyContainers();
    ~MarkingNewKeyContainers();
    MarkingNewKeyContainers(const MarkingNewKeyContainers&) = delete;
    MarkingNewKeyContainers& operator=(const MarkingNewKeyContainers&) = delete;
};

// Drops the marks this process wrote.
void commitPendingKeyContainers();

}  // namespace Qeth::Platform
