/* A module that opens a plugin by name when it is called, as vendor modules open theirs at
   C_Initialize: the dynamic loader looks for libqethplugin.so in the module's RUNPATH ("$ORIGIN"
   for the folder it was loaded from). Its answer is the plugin's, -1 when the plugin is not found. */
#include <dlfcn.h>
#include <stddef.h>

int qethTestModuleAnswer(void)
{
    void* plugin = dlopen("libqethplugin.so", RTLD_NOW | RTLD_LOCAL);
    if (plugin == NULL) return -1;
    int (*answer)(void) = (int (*)(void))dlsym(plugin, "qethDependencyAnswer");
    const int result = answer != NULL ? answer() : -1;
    dlclose(plugin);
    return result;
}
