// Keeps standard output for the one framed answer. While a request runs, vendor libraries loaded
// into the process (scanner SDKs) may print to standard output; any such byte would corrupt the
// frame that the browser reads. So the channel takes a private duplicate of descriptor 1 for the
// answer and points descriptor 1 at the null device for the rest of the run.
#pragma once

#include <string>

namespace Qeth::Extension {

class ResponseChannel {
public:
    // Flushes what was already written, keeps the answer's descriptor and silences descriptor 1.
    ResponseChannel();
    ~ResponseChannel();
    ResponseChannel(const ResponseChannel&) = delete;
    ResponseChannel& operator=(const ResponseChannel&) = delete;

    // Writes the bytes to the answer's descriptor (descriptor 1 as it was before); false when
    // they could not all be written.
    bool send(const std::string& bytes) const;

private:
    int answer = -1;
};

}  // namespace Qeth::Extension
