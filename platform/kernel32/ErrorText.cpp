/*
 * Supplies Windows-style message texts for the error codes this layer sets, kernel and WinINet
 * ones alike. FormatMessageA looks a code up in a fixed table and writes its text, ending in
 * "\r\n", either into the caller's buffer or into a block it allocates with malloc. LocalFree then
 * releases such a block with free. Codes that are not in the table fail with
 * ERROR_MR_MID_NOT_FOUND.
 */
#include "platform/kernel32/ErrorText.h"

#include "platform/wininet/WinINet.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

const std::map<DWORD, const char*>& messages()
{
    // Built once, on first use, and never changed afterwards.
    static const std::map<DWORD, const char*> table{
        {ERROR_SUCCESS, "The operation completed successfully."},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_HANDLE, "The handle is invalid."},
        {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
        {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
        {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
        {ERROR_MORE_DATA, "More data is available."},
        {ERROR_NO_MORE_ITEMS, "No more data is available."},
        {ERROR_INTERNET_TIMEOUT, "The operation timed out."},
        {ERROR_INTERNET_INVALID_URL, "The URL is invalid."},
        {ERROR_INTERNET_UNRECOGNIZED_SCHEME, "The URL does not use a recognized protocol."},
        {ERROR_INTERNET_NAME_NOT_RESOLVED, "The server name or address could not be resolved."},
        {ERROR_INTERNET_CANNOT_CONNECT, "A connection with the server could not be established."},
        {ERROR_INTERNET_CONNECTION_ABORTED, "The connection with the server was terminated abnormally."},
        {ERROR_INTERNET_CONNECTION_RESET, "The connection with the server was reset."},
        {ERROR_INTERNET_SEC_CERT_DATE_INVALID, "The certificate of the server is expired or not yet valid."},
        {ERROR_INTERNET_SEC_CERT_CN_INVALID, "The certificate of the server does not name the server."},
        {ERROR_INTERNET_INVALID_CA, "The certificate of the server was issued by an authority that is not trusted."},
        {ERROR_INTERNET_SECURITY_CHANNEL_ERROR, "A secure channel with the server could not be established."},
    };
    return table;
}

}  // namespace

// Serves only FORMAT_MESSAGE_FROM_SYSTEM lookups. The source, language and arguments are ignored,
// so no text is formatted with inserts. The return value is the text's length without its NUL.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size, va_list*)
{
    // A null buffer is refused in both modes, since with FORMAT_MESSAGE_ALLOCATE_BUFFER it is
    // where the new pointer is stored.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto found = messages().find(messageId);
    if (found == messages().end()) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const std::string text = std::string(found->second) + "\r\n";
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is really a char** and size is not consulted;
    // the caller owns the block and releases it with LocalFree.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (copy == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(copy, text.c_str(), text.size() + 1);
        *reinterpret_cast<char**>(buffer) = copy;
    } else {
        // size must hold the NUL too: "Access is denied." plus "\r\n" is 19 characters, so it
        // needs at least 20 and the call returns 19.
        if (size < text.size() + 1) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(buffer, text.c_str(), text.size() + 1);
    }
    return static_cast<DWORD>(text.size());
}

// Frees a block allocated by FormatMessageA; returning null is the Windows sign of success.
HLOCAL LocalFree(HLOCAL memory)
{
    std::free(memory);
    return nullptr;
}
