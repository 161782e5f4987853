/* A library whose loading shows: its constructor creates the file that QETH_MARKER_FILE names
   (nothing when the variable is unset), before anything could look up an entry point. Built with
   QETH_MARKER_VARIABLE defined, it reads that variable instead. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#ifndef QETH_MARKER_VARIABLE
#define QETH_MARKER_VARIABLE "QETH_MARKER_FILE"
#endif

__attribute__((constructor)) static void leaveMarker(void)
{
    const char* marker = getenv(QETH_MARKER_VARIABLE);
    if (marker == NULL) return;
    int descriptor = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor >= 0) close(descriptor);
}
