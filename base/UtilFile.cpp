#include "base/UtilFile.h"

#include "base/BaseMessages.h"
#include "platform/Windows.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Qeth::Base {

std::vector<std::string> UtilFile::splitPath(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> pieces;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (delimiters.empty()) {
            if (!line.empty()) pieces.push_back(line);
            continue;
        }
        std::size_t start = 0;
        while (start < line.size()) {
            const std::size_t end = std::min(line.find_first_of(delimiters, start), line.size());
            if (end > start) pieces.push_back(line.substr(start, end - start));
            start = end + 1;
        }
    }
    return pieces;
}

void UtilFile::createDirectoryRecursive(const std::string& path)
{
    // Prefixes are joined with "/", and an absolute path keeps its leading "/".
    const std::vector<std::string> pieces = splitPath(path, "\\/");
    std::string prefix = (!path.empty() && path.front() == '/') ? "/" : "";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        prefix += (i == 0 ? "" : "/") + pieces[i];
        if (GetFileAttributesA(prefix.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        if (CreateDirectoryA(prefix.c_str(), nullptr)) continue;
        const DWORD error = GetLastError();
        if (error == 0) continue;
        const std::string function = "Qeth::Base::UtilFile::createDirectoryRecursive";
        if (error == ERROR_PATH_NOT_FOUND) raise(Messages::FILE_DATA_PATH_INVALID, -10305, function, 205);
        if (error == ERROR_ACCESS_DENIED) raise(Messages::ACCESS_DENIED, -30101, function, 208);
        raise(Messages::FILE_DATA_PATH_INVALID, -10305, function, 211);
    }
}

std::string UtilFile::getTempPath()
{
    char buffer[MAX_PATH];
    const DWORD length = GetTempPathA(MAX_PATH, buffer);
    if (length == 0 || length > MAX_PATH) throw std::runtime_error("unable to TEMP path");
    return std::string(buffer);
}

void UtilFile::write(const ByteBuffer& data, const std::string& path)
{
    std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!data.empty()) out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out.fail() && !out.bad()) {
        out.close();
        return;
    }
    const int error = errno;
    out.close();
    const std::string detail = error != 0 ? std::strerror(error) : "";
    raise(Messages::FILE_WRITE, -10308, "Qeth::Base::UtilFile::write", 75, detail.empty() ? "" : " Detalhe: " + detail);
}

}  // namespace Qeth::Base
