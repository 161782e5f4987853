#include "extension/host/ResponseChannel.h"

#include "platform/Platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace Qeth::Extension {

ResponseChannel::ResponseChannel()
{
    std::cout.flush();
    std::fflush(stdout);
    answer = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (answer < 0) return;  // no standard output at all: there is nothing to protect
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

ResponseChannel::~ResponseChannel()
{
    // Descriptor 1 stays on the null device: what the libraries left in their buffers is flushed
    // there when the process ends, never after the answer.
    if (answer >= 0) ::close(answer);
}

bool ResponseChannel::send(const std::string& bytes) const
{
    const int descriptor = answer >= 0 ? answer : STDOUT_FILENO;
    return Platform::writeAll(descriptor, bytes.data(), bytes.size());
}

}  // namespace Qeth::Extension
