// qeth-certstore: puts certificates and PKCS#12 files into the user's certificate stores of the
// platform layer, lists and deletes them.
//
//   qeth-certstore import-pfx [--exportable] FILE   password on standard input (asked without echo
//                                                   on a terminal), never on the command line
//   qeth-certstore import STORE FILE                PEM (one or more certificates) or DER
//   qeth-certstore list [STORE]
//   qeth-certstore delete STORE THUMBPRINT
//
// STORE is MY, Root, Trust, CA or AddressBook (any letter case) of the current user. The data root
// is the layer's (QETH_PLATFORM_ROOT when set). The user's command is the user's own act: a root
// added to "Root" is not confirmed again through the prompt, as the host's adds are.
#include "platform/Platform.h"
#include "platform/crypt32/WinCrypt.h"
#include "platform/credui/Consent.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// Exit status for a failure raised while a command runs; success returns 0 and a malformed command
// line returns exitUsage.
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;
// The five store names in their canonical spelling. storeName matches against them, and a bare
// "list" walks them in this order.
const char* const storeNames[] = {"MY", "Root", "Trust", "CA", "AddressBook"};

// Thrown for any error that should reach the user as one line. main prints it after
// "qeth-certstore: " and exits with exitFailure.
struct Failure {
    std::string message;
};

const char* usage =
    "usage: qeth-certstore import-pfx [--exportable] FILE\n"
    "       qeth-certstore import STORE FILE\n"
    "       qeth-certstore list [STORE]\n"
    "       qeth-certstore delete STORE THUMBPRINT\n"
    "STORE is one of MY, Root, Trust, CA, AddressBook. The PKCS#12 password is read from standard input.\n";

// Words for the errors a user can meet here; the code is always shown.
std::string describe(DWORD error)
{
    // Builds "words (0xXXXXXXXX)". An unlisted code such as 0x1234 gives "error (0x00001234)". The
    // access-denied text can then get a sentence naming the refused folder.
    std::string text;
    switch (error) {
    case ERROR_INVALID_PASSWORD: text = "wrong password"; break;
    case CRYPT_E_BAD_DECODE: text = "not a PKCS#12 file"; break;
    case CRYPT_E_ASN1_BADTAG:
    case CRYPT_E_ASN1_ERROR: text = "not a certificate"; break;
    case NTE_BAD_ALGID: text = "key or cipher not supported"; break;
    case ERROR_ACCESS_DENIED: text = "access denied"; break;
    case CRYPT_E_EXISTS: text = "already in the store"; break;
    case CRYPT_E_NOT_FOUND: text = "not found"; break;
    default: text = "error"; break;
    }
    char code[16];
    // The mask keeps the shown code to 32 bits, so it always fits the 16-byte buffer: 10
    // characters plus the terminator.
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(error & 0xFFFFFFFFul));
    text += std::string(" (") + code + ")";
    // The layer refuses folders of the data root that others could have planted or can change.
    if (const std::string folder = Qeth::Platform::refusedDataFolder(); error == ERROR_ACCESS_DENIED && !folder.empty())
        text += ": " + folder +
                " is not a private folder of this user (it must be a directory, not a symbolic link, owned by the user"
                " and writable by nobody else)";
    return text;
}

std::vector<BYTE> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // errno is read straight after the failed open, before another call can overwrite it.
    if (!in) throw Failure{path + ": " + std::strerror(errno)};
    // Reads the whole file byte for byte. No newline translation takes place, because the stream
    // was opened in binary mode.
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The canonical name of one of the five stores.
std::string storeName(const std::string& given)
{
    // Compares case-insensitively and only at equal length. "root" yields "Root", "mY" yields
    // "MY", and "Roots" fails on length before any character is compared.
    for (const char* name : storeNames) {
        if (given.size() == std::strlen(name) &&
            std::equal(given.begin(), given.end(), name, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
            return name;
    }
    throw Failure{"unknown store \"" + given + "\" (MY, Root, Trust, CA or AddressBook)"};
}

// Owns one open current-user system store for its lifetime. It cannot be copied, so the handle is
// closed exactly once, by the destructor.
class Store {
public:
    explicit Store(const std::string& name) : name_(name)
    {
        // Widens each byte to one wide character, which is enough for the ASCII store names that
        // storeName returns.
        const std::wstring wide(name.begin(), name.end());
        handle_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                CERT_SYSTEM_STORE_CURRENT_USER, wide.c_str());
        // A store that cannot be opened is reported through describe, so a refused data folder is
        // named in the message.
        if (handle_ == nullptr) throw Failure{"cannot open the store " + name + ": " + describe(GetLastError())};
    }
    ~Store() { CertCloseStore(handle_, 0); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    HCERTSTORE handle() const { return handle_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    HCERTSTORE handle_ = nullptr;
};

std::string thumbprintOf(PCCERT_CONTEXT context)
{
    BYTE hash[20];
    DWORD size = sizeof hash;
    // Returns "?" rather than throwing, so a listing still prints the certificates whose hash
    // property cannot be read.
    if (!CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, hash, &size)) return "?";
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // Two upper-case digits per byte. A byte 0x3A becomes "3A", and a 20-byte SHA-1 becomes 40
    // characters, the form parseThumbprint accepts back.
    for (DWORD i = 0; i < size; ++i) {
        text += digits[hash[i] >> 4];
        text += digits[hash[i] & 0xF];
    }
    return text;
}

std::string subjectOf(PCCERT_CONTEXT context)
{
    const unsigned char* p = context->pCertInfo->Subject.pbData;
    // d2i_X509_NAME advances p past the parsed name; the store's encoded bytes are only read.
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(context->pCertInfo->Subject.cbData));
    if (name == nullptr) return "?";
    BIO* out = BIO_new(BIO_s_mem());
    // RFC 2253 order and escaping, minus escaping of bytes above 0x7F, so UTF-8 text in the name
    // prints as characters rather than as \XX escapes.
    X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    // The memory BIO's data is not null-terminated, so the returned length bounds the copy.
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(out);
    X509_NAME_free(name);
    return text;
}

bool selfIssued(PCCERT_CONTEXT context)
{
    const CERT_INFO& info = *context->pCertInfo;
    // Compares the encoded issuer and subject names byte for byte. This only decides routing to
    // Root or CA; no signature is checked.
    return info.Issuer.cbData == info.Subject.cbData && std::memcmp(info.Issuer.pbData, info.Subject.pbData, info.Subject.cbData) == 0;
}

bool hasKeyBinding(PCCERT_CONTEXT context)
{
    DWORD size = 0;
    // A query with a null buffer only asks for the size. It succeeds exactly when the key-provider
    // property exists, which marks a certificate that PFX import bound to a private key.
    return CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) != FALSE;
}

// The password of the PKCS#12 file: from the terminal without echo, or the first line of standard
// input. Never from the command line, where other users could read it.
std::string readPassword(const std::string& file)
{
    std::string password;
    if (::isatty(STDIN_FILENO)) {
        // The prompt goes to standard error, so standard output carries only results.
        std::cerr << "Password for " << file << ": " << std::flush;
        termios saved {};
        const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
        if (terminal) {
            termios quiet = saved;
            // Only echo is cleared. TCSAFLUSH also discards input typed before the prompt
            // appeared.
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
        std::getline(std::cin, password);
        // The saved settings are restored right after reading, and only if they were read, so echo
        // returns even for an empty password.
        if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // Supplies the newline the user's Enter did not echo.
        std::cerr << '\n';
    } else {
        std::getline(std::cin, password);
    }
    // Drops a trailing carriage return, so a password piped from a CRLF file matches the one typed
    // on a terminal.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

// Deletes the key container that the context's key-provider property names.
void deleteContainerOf(PCCERT_CONTEXT context)
{
    DWORD size = 0;
    // Two-call pattern: first the size, then the data. If the property is absent, there is nothing
    // to delete.
    if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return;
    std::vector<BYTE> buffer(size);
    if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) return;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    HCRYPTPROV unused = 0;
    // CRYPT_DELETEKEYSET removes the named container instead of opening it. The machine-keyset bit
    // is carried over so that the same location is addressed.
    CryptAcquireContextW(&unused, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                         CRYPT_DELETEKEYSET | (info->dwFlags & CRYPT_MACHINE_KEYSET));
}

// True when the store already holds this certificate bound to a key that is its own.
bool alreadyBound(HCERTSTORE store, PCCERT_CONTEXT context)
{
    // CERT_FIND_EXISTING matches the same encoded certificate, so a copy with another key binding
    // is still found.
    const CERT_CONTEXT* existing = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, context, nullptr);
    if (existing == nullptr) return false;
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    // COMPARE_KEY checks that the bound private key belongs to the certificate's public key.
    // SILENT forbids any prompt, and a refusal counts as not bound.
    const bool bound = CryptAcquireCertificatePrivateKey(existing, CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG,
                                                         nullptr, &key, &keySpec, &mustFree) != FALSE;
    // The key handle is released only when the call hands over ownership.
    if (bound && mustFree) CryptReleaseContext(key, 0);
    CertFreeCertificateContext(existing);
    return bound;
}

int importPfx(const std::string& file, bool exportable)
{
    // The file is read before the stores are opened, so a missing file fails before anything else
    // happens.
    std::vector<BYTE> bytes = readFile(file);
    // The stores first: a store that cannot be opened is known before a key is written.
    Store my("MY");
    Store ca("CA");
    Store roots("Root");
    // The password is read only after the file and all three stores are known to be usable.
    std::string password = readPassword(file);
    // The password as typed (UTF-8), one wide character per code point.
    std::wstring widePassword(password.size() + 1, L'\0');
    // With length -1 the conversion includes the terminator, and one byte never gives more than
    // one character, so size plus one always suffices. For example, "pässe" is 6 bytes and gives
    // length 6, which becomes 5 characters after the resize.
    const int length = MultiByteToWideChar(CP_UTF8, 0, password.c_str(), -1, widePassword.data(),
                                           static_cast<int>(widePassword.size()));
    widePassword.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
    HCERTSTORE imported = PFXImportCertStore(&blob, widePassword.c_str(), exportable ? CRYPT_EXPORTABLE : 0);
    // Captured at once, before the cleanse calls, so describe reports the import's own error.
    const DWORD importError = GetLastError();
    OPENSSL_cleanse(password.data(), password.size());
    OPENSSL_cleanse(widePassword.data(), widePassword.size() * sizeof(wchar_t));
    if (imported == nullptr) throw Failure{file + ": " + describe(importError)};

    int added = 0;
    for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(imported, nullptr); context != nullptr;
         context = CertEnumCertificatesInStore(imported, context)) {
        const bool keyed = hasKeyBinding(context);
        // Routing: a certificate with a key goes to MY, a self-issued one goes to Root, and any
        // other goes to CA.
        const Store& target = keyed ? my : (selfIssued(context) ? roots : ca);
        if (keyed && alreadyBound(my.handle(), context)) {
            // Already there with its key: keep that one and drop the container just made.
            deleteContainerOf(context);
            std::cout << target.name() << ' ' << thumbprintOf(context) << " already present\n";
            continue;
        }
        // A keyed certificate replaces an existing copy so that its new key binding takes effect.
        // Others are added only if new, so a duplicate surfaces as CRYPT_E_EXISTS.
        const DWORD disposition = keyed ? CERT_STORE_ADD_REPLACE_EXISTING : CERT_STORE_ADD_NEW;
        if (!CertAddCertificateContextToStore(target.handle(), context, disposition, nullptr)) {
            const DWORD error = GetLastError();
            if (error == CRYPT_E_EXISTS) {
                std::cout << target.name() << ' ' << thumbprintOf(context) << " already present\n";
                continue;
            }
            // On failure, the freshly written key container is removed so no orphan key remains.
            // The current context is freed because the enumeration stops early; the imported store
            // is closed before throwing.
            if (keyed) deleteContainerOf(context);
            CertFreeCertificateContext(context);
            CertCloseStore(imported, 0);
            throw Failure{"cannot add to " + target.name() + ": " + describe(error)};
        }
        std::cout << target.name() << ' ' << thumbprintOf(context) << ' ' << subjectOf(context) << '\n';
        ++added;
    }
    CertCloseStore(imported, 0);
    // Reaching the end without additions still counts as success, with exit status 0.
    if (added == 0) std::cout << "nothing new to add\n";
    return 0;
}

// The DER certificates of a file: every PEM block, or the whole file as DER.
std::vector<std::vector<BYTE>> certificatesIn(const std::vector<BYTE>& bytes)
{
    const std::string text(bytes.begin(), bytes.end());
    std::vector<std::vector<BYTE>> out;
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    // The next search starts one character past the current BEGIN, so every block is visited in
    // file order. A BEGIN without a later END ends the scan.
    for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
        const std::size_t stop = text.find(end, at);
        if (stop == std::string::npos) break;
        const std::string block = text.substr(at, stop + end.size() - at);
        DWORD size = 0;
        // The first call, with a null buffer, only measures the decoded size and rejects bad
        // Base64.
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                  nullptr, nullptr))
            throw Failure{"a PEM block that is not Base64"};
        std::vector<BYTE> der(size);
        CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                             nullptr, nullptr);
        out.push_back(der);
    }
    // The whole file is taken as DER only when it has no "-----BEGIN" at all. A PEM file holding
    // only a key therefore reaches the next line and fails.
    if (out.empty() && text.find("-----BEGIN") == std::string::npos) out.push_back(bytes);
    if (out.empty()) throw Failure{"no certificate in the file"};
    return out;
}

int importCertificates(const std::string& store, const std::string& file)
{
    Store target(storeName(store));
    // Certificates are added one by one. An error aborts the rest, but those already added stay in
    // the store.
    for (const std::vector<BYTE>& der : certificatesIn(readFile(file))) {
        PCCERT_CONTEXT added = nullptr;
        if (!CertAddEncodedCertificateToStore(target.handle(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_NEW, &added)) {
            const DWORD error = GetLastError();
            if (error != CRYPT_E_EXISTS) throw Failure{file + ": " + describe(error)};
            // The certificate is not in the store under this handle, so a temporary context is
            // built only to print its thumbprint.
            PCCERT_CONTEXT existing = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
            std::cout << target.name() << ' ' << thumbprintOf(existing) << " already present\n";
            CertFreeCertificateContext(existing);
            continue;
        }
        std::cout << target.name() << ' ' << thumbprintOf(added) << ' ' << subjectOf(added) << '\n';
        CertFreeCertificateContext(added);
    }
    return 0;
}

void listStore(const std::string& name, bool withStoreName)
{
    Store store(name);
    for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(store.handle(), nullptr); context != nullptr;
         context = CertEnumCertificatesInStore(store.handle(), context)) {
        // When all stores are listed, each line is prefixed with its store name.
        if (withStoreName) std::cout << store.name() << ' ';
        std::cout << thumbprintOf(context) << ' ' << subjectOf(context) << '\n';
    }
}

int list(const std::vector<std::string>& arguments)
{
    // No argument lists all five stores; one argument lists that store alone.
    if (arguments.empty()) {
        for (const char* name : storeNames) listStore(name, true);
    } else {
        listStore(storeName(arguments[0]), false);
    }
    return 0;
}

std::vector<BYTE> parseThumbprint(const std::string& text)
{
    std::string digits;
    for (const char c : text)
        if (c != ' ' && c != ':') digits += c;
    if (digits.size() != 40 || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); }))
        throw Failure{"a thumbprint is 40 hexadecimal digits: \"" + text + "\""};
    std::vector<BYTE> bytes;
    // Each pair of hex digits becomes one byte: 40 digits give the 20 bytes of a SHA-1 hash.
    for (std::size_t i = 0; i < digits.size(); i += 2) bytes.push_back(static_cast<BYTE>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

int remove(const std::string& store, const std::string& thumbprint)
{
    Store target(storeName(store));
    std::vector<BYTE> hash = parseThumbprint(thumbprint);
    CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), hash.data()};
    PCCERT_CONTEXT found = CertFindCertificateInStore(target.handle(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
    if (found == nullptr) throw Failure{"no certificate " + thumbprint + " in " + target.name()};
    // Subject and thumbprint are read before the delete, because the delete call consumes the
    // found context.
    const std::string subject = subjectOf(found);
    const std::string print = thumbprintOf(found);
    if (!CertDeleteCertificateFromStore(found)) throw Failure{"cannot delete from " + target.name() + ": " + describe(GetLastError())};
    std::cout << "deleted " << target.name() << ' ' << print << ' ' << subject << '\n';
    return 0;
}

int run(const std::vector<std::string>& arguments)
{
    if (arguments.empty()) throw std::invalid_argument("no command");
    const std::string& command = arguments[0];
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (command == "import-pfx") {
        // "import-pfx" takes either "--exportable FILE" or a single FILE. A lone "--exportable"
        // falls through to the usage error.
        if (rest.size() == 2 && rest[0] == "--exportable") return importPfx(rest[1], true);
        if (rest.size() == 1 && rest[0] != "--exportable") return importPfx(rest[0], false);
    } else if (command == "import" && rest.size() == 2) {
        return importCertificates(rest[0], rest[1]);
    } else if (command == "list" && rest.size() <= 1) {
        return list(rest);
    } else if (command == "delete" && rest.size() == 2) {
        return remove(rest[0], rest[1]);
    }
    // Any unknown command or wrong argument count ends here, and main prints the usage.
    throw std::invalid_argument(command);
}

}  // namespace

int main(int argc, char** argv)
{
    // What this program adds, its user asked for on the command line: a root added to "Root" is
    // not asked about again.
    Qeth::Platform::setActingOnUsersCommand(true);
    // Exit status 0 on success, 2 with the usage text for a malformed command line, and 1 with a
    // one-line message for a Failure.
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument&) {
        std::cerr << usage;
        return exitUsage;
    } catch (const Failure& failure) {
        std::cerr << "qeth-certstore: " << failure.message << '\n';
        return exitFailure;
    }
}
