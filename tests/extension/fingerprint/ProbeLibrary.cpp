// A small shared library for the loader's tests. Loading it runs its constructor, which appends a
// line to the file named by QETH_PROBE_MARKER: so a test sees whether its code ever ran.
#include <cstdio>
#include <cstdlib>

#ifndef QETH_PROBE_VALUE
#define QETH_PROBE_VALUE 42
#endif

__attribute__((constructor)) static void announceLoad()
{
    if (const char* marker = std::getenv("QETH_PROBE_MARKER")) {
        if (FILE* file = std::fopen(marker, "a")) {
            std::fputs("loaded\n", file);
            std::fclose(file);
        }
    }
}

extern "C" __attribute__((visibility("default"))) int qethProbeValue() { return QETH_PROBE_VALUE; }
