/* A module that opens a plugin by name when it is called, as vendor modules open theirs at
   C_Initialize: the dynamic loader looks for libqethplugin.so in the module's RUNPATH ("$ORIGIN"
   for the folder it was loaded from). Its answer is the plugin's, -1 when the plugin is not found.
   Built with QETH_PLUGIN_AT_LOAD, it asks the plugin as it is loaded too, and creates the file that
   QETH_MARKER_FILE names when the plugin answered. */
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

int qethTestModuleAnswer(void)
{
    void* plugin = dlopen("libqethplugin.so", RTLD_NOW | RTLD_LOCAL);
    if (plugin == NULL) return -1;
    int (*answer)(void) = (int (*)(void))dlsym(plugin, "qethDependencyAnswer");
    const int result = answer != NULL ? answer() : -1;
    dlclose(plugin);
    return result;
}

#ifdef QETH_PLUGIN_AT_LOAD
__attribute__((constructor)) static void askThePluginAtLoad(void)
{
    const char* marker = getenv("QETH_MARKER_FILE");
    if (marker == NULL || qethTestModuleAnswer() != 42) return;
    int descriptor = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor >= 0) close(descriptor);
}
#endif
