// Confirmations that the layer asks of the user where the platform asks them: before a certificate
// becomes one of the user's trusted roots, and before a user-protected key signs or leaves in a
// PKCS#12 file; and the one the host asks before a key that has a certificate gets another. They
// are asked through the PIN prompt program (CredUI.h) with its CONFIRM command, in the users'
// language, showing what the user agrees to and no secret. What a certificate or a request
// supplies (a subject, a key name) is shown as text and cut to a part of the line (PromptText.h),
// so that it can neither lay out the question nor make it too long to be asked.
//
// Each answers NO_ERROR when the user confirmed; ERROR_CANCELLED when the user refused (or
// cancelled); ERROR_FILE_NOT_FOUND when the program cannot be started; ERROR_GEN_FAILURE when it
// cannot ask or breaks the protocol. Whatever is not NO_ERROR means: not confirmed.
//
// Only setActingOnUsersCommand and confirmAnotherKeyCertificate are for callers outside platform/.
#pragma once

#include "platform/credui/CredUI.h"

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace Qeth::Platform {

// For a program that does exactly what its user typed on its command line (qeth-certstore): the
// command is the user's own act, so the layer asks nothing while this is set. The host never sets it.
void setActingOnUsersCommand(bool acting);

// A yes-or-no question: the prompt's title, its text and the labels of its two buttons.
DWORD askUserToConfirm(const std::string& title, const std::string& description, const std::string& yes,
                       const std::string& no);

// Adding `certificate` to the user's "Root" store; `thumbprint` is its SHA-1 as upper-case hexadecimal.
DWORD confirmTrustedRoot(::X509* certificate, const std::string& thumbprint);

enum class KeyUse { Sign, Export };
// Using the user-protected key of the container (or CNG key) `keyName`; an export names the
// certificate that leaves with it.
DWORD confirmProtectedKeyUse(KeyUse use, const std::string& keyName, ::X509* certificate = nullptr,
                             const std::string& thumbprint = {});

// Giving a key that has a certificate another one (`added`). Add: the new one joins the key's
// certificate `current.front()` (in the user's "MY" store, or on a card or token under another
// identifier), which stays. Replace: on a card, the new one takes the place of every certificate
// object in `current` (their values as the card keeps them, empty or undecodable ones too), which
// the write destroys; the question names each of them, or, where they do not all fit, the first and
// how many more. Certificates are named by their subject's and issuer's common names, their
// validity and their SHA-1 thumbprint (a page may copy the names and dates of the user's
// certificate, not its thumbprint).
enum class KeyCertificate { Add, Replace };
using Der = std::vector<unsigned char>;
DWORD confirmAnotherKeyCertificate(KeyCertificate change, ::X509* added, const std::vector<Der>& current);

}  // namespace Qeth::Platform
