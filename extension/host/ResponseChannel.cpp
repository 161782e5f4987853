#include "extension/host/ResponseChannel.h"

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
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace Qeth::Extension
