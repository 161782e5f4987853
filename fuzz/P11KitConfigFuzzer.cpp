// Fuzz target: the reader of p11-kit's configuration and module files (ModuleRegistry.h), through
// the files themselves, written into p11-kit's places below a private folder for each input.
//
// The input is a series of files, each begun by a line "%% <place> <name>" and holding the lines up
// to the next such line (text before the first one is dropped):
//   <place>  "system": the system's pkcs11.conf and its first module folder; "package": the second
//            module folder; "user": the user's pkcs11.conf and module folder;
//   <name>   "pkcs11.conf" for the place's configuration file, any other name for a module file of
//            its folder. A name holding "/" or a NUL, "." and ".." are skipped, and so is a file
//            after the first 32.
//
// What must hold for any input: every module named is an absolute path, the proxy's modules are
// some of those, and, since no file is a link, no file of the user's is noted as refused.
#include "platform/kernel32/ModuleRegistry.h"
#include "tests/support/P11KitTempPlaces.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

void fail(const char* what, const std::string& value)
{
    std::fprintf(stderr, "%s: %s\n", what, value.c_str());
    std::abort();
}

// Writes one file of the input; false when its header names no place or no valid name.
bool writeFile(const Qeth::Platform::P11KitPlaces& places, std::string_view header, std::string_view text)
{
    const std::size_t blank = header.find(' ');
    if (blank == std::string_view::npos) return false;
    const std::string_view place = header.substr(0, blank);
    const std::string name(header.substr(blank + 1));
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return false;
    std::string path;
    if (place == "system") path = name == "pkcs11.conf" ? places.systemConfig : places.systemFolders[0] + "/" + name;
    else if (place == "package") path = places.systemFolders[1] + "/" + name;
    else if (place == "user") path = name == "pkcs11.conf" ? places.userConfig : places.userFolder + "/" + name;
    else return false;
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    return true;
}

}  // namespace

// The files are written and removed for every input, which costs several times more on a disk's
// file system than in memory: the private folder is made in /dev/shm where that may be written.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Qeth::Test::P11KitTempPlaces at;
    const Qeth::Platform::P11KitPlaces& places = at.places;
    for (const std::string& file : {places.systemConfig, places.userConfig}) std::filesystem::remove(file);
    for (const std::string& folder : {places.systemFolders[0], places.systemFolders[1], places.userFolder}) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
    }

    // Each file runs from a line that begins with "%% " to the next such line.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view separator = "\n%% ";
    std::size_t begin = input.rfind(separator.substr(1), 0) == 0 ? 0 : input.find(separator);
    if (begin != 0 && begin != std::string_view::npos) ++begin;
    for (int files = 0; begin != std::string_view::npos && files < 32;) {
        const std::size_t headerEnd = std::min(input.find('\n', begin), input.size());
        const std::size_t next = input.find(separator, headerEnd);
        const std::size_t textEnd = next == std::string_view::npos ? input.size() : next + 1;
        const std::size_t textBegin = std::min(headerEnd + 1, textEnd);
        const std::size_t headerBegin = begin + separator.size() - 1;
        if (writeFile(places, input.substr(headerBegin, headerEnd - headerBegin), input.substr(textBegin, textEnd - textBegin)))
            ++files;
        begin = next == std::string_view::npos ? next : next + 1;
    }

    std::vector<std::string> notes;
    std::vector<std::string> modules = Qeth::Platform::p11KitModules(places, &notes);
    std::vector<std::string> proxy = Qeth::Platform::p11KitProxyModules(places, "fuzz");
    if (!notes.empty()) fail("a file of the user's noted", notes.front());
    for (const std::string& module : modules)
        if (module.empty() || module.front() != '/') fail("a module that is not an absolute path", module);
    std::sort(modules.begin(), modules.end());
    std::sort(proxy.begin(), proxy.end());
    if (!std::includes(modules.begin(), modules.end(), proxy.begin(), proxy.end()))
        fail("a module of the proxy's that p11-kit does not name", proxy.empty() ? "" : proxy.front());
    return 0;
}
