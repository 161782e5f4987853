// The host's error descriptors: every error the host raises, with the code and the Portuguese
// text that reach the browser exactly as they stand.
#pragma once

#include <string>

namespace Qeth::Extension {

// One error as the host reports it. The ExtensionException constructor hands its key, code and
// description on to QethException, and raise() logs the description with the extra text.
// Descriptors are plain aggregates, so a caller may also build its own, as downloadFileIfMissing
// does with code -10406 for a refused download.
struct ErrorDescriptor {
    // The numeric code of the answer. It is not unique: two import errors share -106, and every
    // entry from EXTENSION_OPERATION_CANCELED_BY_USER to the end of the list shares -3000. A
    // caller that must tell errors apart has to compare keys.
    int code;
    // The text raise() writes to the log after the location, followed by " : " and the extra
    // detail.
    std::string description;
    // A dotted identifier, given to QethException as its key; unlike the code, each key in this
    // list appears only once.
    std::string key;
};

namespace Errors {

// Inline variables: each descriptor is one object shared by every translation unit that includes
// this header, so it can be passed by reference to raise(). The request-level errors come first: a
// body that is not valid JSON, then an action the dispatcher does not know.
inline const ErrorDescriptor JSON_INVALID{-101, "Erro ao fazer parse da requisição Json.", "json.invalid"};
inline const ErrorDescriptor UNKNOWN_ACTION{-1001, "Requisição incorreta, a ação especificada é desconhecida.", "unknown.action"};
// -2001 to -2004 cover request values that name no known hash algorithm or data format, a wrong
// list of data to sign, and an incompatible extension.
inline const ErrorDescriptor UNKNOWN_ALGORITMO_HASH{-2001, "O algoritmo hash não foi definido, ou não é conhecido.", "unknown.algoritmoHash"};
inline const ErrorDescriptor UNKNOWN_DATA_FORMAT{-2002, "O formato de dados especificado é desconhecido.", "unknown.dataFormat"};
inline const ErrorDescriptor SIGN_INVALID_DATA_LIST{-2003, "A lista dos dados para o processo de assinatura está incorreta.", "sign.invalidDataList"};
inline const ErrorDescriptor EXTENSION_NOT_COMPATIBLE{-2004, "A Extensão não é compatível.", "extension.not.compatible"};
// -2102 to -2108 cover request fields that are missing or hold an invalid value; the reader
// settings, location, inputType, timeout, specifier and chain each have their own code.
inline const ErrorDescriptor REQUEST_JSON_PARAMETERS_INCOMPLETE{-2102, "Os parâmetros da requisiçâo, configurados no json, estâo incompletos.", "request.json.parameters.incomplete"};
inline const ErrorDescriptor REQUEST_JSON_READER_INCOMPLETE{-2103, "Os parâmetros de configuraçâo da leitora estâo incompletos.", "request.json.reader.incomplete"};
inline const ErrorDescriptor REQUEST_JSON_INVALID_LOCATION{-2104, "O campo location informado na requisição json é inválido.", "request.json.invalid.location"};
inline const ErrorDescriptor REQUEST_JSON_UNKNOWN_INPUTTYPE{-2105, "O valor da entrada 'inputType' é desconhecido.", "request.json.unknown.inputtype"};
inline const ErrorDescriptor REQUEST_JSON_INVALID_TIMEOUT{-2106, "Valor do timeout é inválido.", "request.json.invalid.timeout"};
inline const ErrorDescriptor REQUEST_JSON_INVALID_SPECIFIER{-2107, "Valor do campo specifier é inválido.", "request.json.invalid.specifier"};
inline const ErrorDescriptor REQUEST_JSON_INVALID_CHAIN{-2108, "Valor inválido com campo chain", "request.json.invalid.chain"};
// The certificate and key errors use codes from -105 to -116. Both a failed import and an import
// refused because the device already holds a certificate with the same identifier use -106.
inline const ErrorDescriptor REQUEST_JSON_FIND_KEYPAIR{-105, "Nâo foi possível localizar o par de chaves deste certificado.", "request.json.find.keypair"};
inline const ErrorDescriptor IMPORT_CERTIFICATE_DEVICE_FAIL{-106, "Nâo foi possível importar o certificado para o dispositivo criptográfico (Token/Smart Card).", "import.certificate.device.fail"};
inline const ErrorDescriptor REQUEST_JSON_INVALID_ENCODE{-107, "O campo encode informado na requisiçâo json é inválido.", "request.json.invalid.encode"};
inline const ErrorDescriptor IMPORT_CERTIFICATE_ALREADY_IMPORTED{-106, "Não foi possível importar o certificado porque já existe um certifiado com o mesmo identificador no dispositivo criptográfico (Token/Smart Card).", "import.certificate.already.imported"};
inline const ErrorDescriptor DECODE_PRIVATE_KEY_ERROR{-115, "Não foi possível decodificar a chave privada.", "decode.private.key.error"};
inline const ErrorDescriptor SIGN_PRIVATE_KEY_ERROR{-116, "Náo foi possível assinar com a chave privada.", "sign.private.key.error"};
// The fingerprint errors run from -109 to -121. vendorEntryPoint raises this one with the name of
// the vendor library entry point it could not find as the extra text.
inline const ErrorDescriptor FINGERPRINT_SCANNER_HANDLE_INVALID{-109, "Erro ao configurar o leitor biométrico.", "fingerprint.scanner.handle.invalid"};
inline const ErrorDescriptor FINGERPRINT_SCANNER_TIMEOUT{-110, "Tempo de captura excedido.", "fingerprint.scanner.timeout"};
inline const ErrorDescriptor FINGERPRINT_SCANNER_INVALID_IMAGE{-111, "Imagem inválida.", "fingerprint.scanner.invalid.image"};
inline const ErrorDescriptor FINGERPRINT_SCANNER_CAPTURE_ERROR{-112, "Falha ao capturar imagem.", "fingerprint.scanner.capture.error"};
inline const ErrorDescriptor FINGERPRINT_SCANNER_NOT_FOUND{-114, "Leitor biométrico desconectado.", "fingerprint.scanner.not.found"};
inline const ErrorDescriptor FINGERPRINT_COMPLEMENT_NOT_INSTALLED{-117, "O complemento de acesso ao Fingerprint não está instalado.", "fingerprint.complement.not.installed"};
inline const ErrorDescriptor FINGERPRINT_COMPLEMENT_UNKOWN_NAME{-119, "O valor da entrada 'complementName' é desconhecido.", "fingerprint.complement.unkown.name"};
inline const ErrorDescriptor FINGERPRINT_COMPLEMENT_EMPTY_BASEURL{-120, "O valor da entrada 'complementBaseUrl' não foi configurado.", "fingerprint.complement.empty.baseurl"};
inline const ErrorDescriptor FINGERPRINT_FINGER_NOTDETECTED{-121, "The finger is not on the reader.", "fingerprint.finger.notdetected"};
// -1 and -99999 stand apart from the numbered groups: a function the host does not implement, and
// an error that no other descriptor covers.
inline const ErrorDescriptor EXTENSION_NOT_IMPLEMENTED{-1, "Função não implementada.", "extension.not_implemented"};
inline const ErrorDescriptor EXTENSION_NOT_EXPECTED{-99999, "Erro não esperado", "extension.not_expected"};
// A certificate whose private key cannot be found; REQUEST_JSON_FIND_KEYPAIR is a separate error
// with its own code and key.
inline const ErrorDescriptor CERTIFICATE_FIND_PRIVATE_KEY{-10041, "Não foi possível localizar a chave privada do certificado.", "certificate.find.PrivateKey"};
// From here to the end every descriptor has code -3000, so the user cancel and the PIN, PKCS#11
// module, device, key-pair and signing errors are told apart by key alone.
inline const ErrorDescriptor EXTENSION_OPERATION_CANCELED_BY_USER{-3000, "Operação cancelada pelo usuário.", "extension.operation.canceled.by.user"};
inline const ErrorDescriptor EXTENSION_PIN_EMPTY{-3000, "O PIN configurado pelo usuário está vazio.", "extension.pin.empty"};
inline const ErrorDescriptor EXTENSION_P11_NOTFOUND{-3000, "Não foi possível acessar o módulo criptográfico do (Token ou SmartCard).", "extension.p11.notfound"};
inline const ErrorDescriptor EXTENSION_P11_INITIALIZE{-3000, "Não foi possível inicializar o módulo criptográfico do (Token ou SmartCard).", "extension.p11.initialize"};
inline const ErrorDescriptor EXTENSION_P11_LOGIN{-3000, "Não foi possível realizar login no módulo criptográfico (Token ou SmartCard).", "extension.p11.login"};
inline const ErrorDescriptor EXTENSION_P11_PIN_LOCKED{-3000, "PIN bloqueado! O dispositivo criptográfico (Token ou SmartCard) não pode ser acessado porque atingiu o número máximo de tentativas de entrada do PIN.", "extension.p11.pin.locked"};
inline const ErrorDescriptor EXTENSION_P11_PIN_INVALID{-3000, "PIN inválido", "extension.p11.pin.invalid"};
inline const ErrorDescriptor EXTENSION_P11_FUNCTION_CANCELED{-3000, "Função cancelada", "extension.p11.function.canceled"};
inline const ErrorDescriptor EXTENSION_P11_PIN_NOTINITIALIZED{-3000, "Não é possível informar o PIN. A inicialização do dispositivo criptográfico (Token ou SmartCard) está incompleta.", "extension.p11.pin.notinitialized"};
inline const ErrorDescriptor EXTENSION_P11_SESSION_NOTFOUND{-3000, "Sessão com módulo criptográfico (PKCS#11) não encontrada.", "extension.p11.session.notfound"};
inline const ErrorDescriptor EXTENSION_P11_INTERNAL_ERROR{-3000, "Ocorreu um erro ao realizar uma operação no módulo criptográfico (PKCS#11).", "extension.p11.internal.error"};
inline const ErrorDescriptor EXTENSION_CRYPTODEVICE_NOTFOUND{-3000, "Não foi possível acessar o Token ou Smart Card, verifique se ele está conectado corretamente.", "extension.cryptodevice.notfound"};
inline const ErrorDescriptor EXTENSION_CRYPTODEVICE_NOTINITIALIZED{-3000, "O Token ou Smart Card ainda não está pronto para uso. É necessário inicializar o dispositivo e criar um PIN.", "extension.cryptodevice.notinitialized"};
inline const ErrorDescriptor EXTENSION_CRYPTDEVICE_MULTIPLE{-3000, "Múltiplos dispositivos detectado. É necessário que somente um Token ou Smart Card esteja conectado no computador.", "extension.cryptdevice.multiple"};
inline const ErrorDescriptor EXTENSION_CRYPTODEVICE_MEMORY{-3000, "A memória do dispositivo criptográfico (Token ou SmartCard) é insuficiente.", "extension.cryptodevice.memory"};
// The session and device errors come again with a prefix for key-pair generation and for signing,
// so the answer shows which operation failed.
inline const ErrorDescriptor EXTENSION_GENKEYPAIR{-3000, "Erro ao gerar par de chaves.", "extension.genkeypair"};
inline const ErrorDescriptor EXTENSION_GENKEYPAIR_SESSION_NOTFOUND{-3000, "Erro ao gerar o par de chaves. Sessão com módulo criptográfico (PKCS#11) não encontrada.", "extension.genkeypair.session.notfound"};
inline const ErrorDescriptor EXTENSION_GENKEYPAIR_CRYPTODEVICE_NOTFOUND{-3000, "Erro ao gerar o par de chaves. Não foi possível acessar o Token ou Smart Card, verifique se ele está conectado corretamente.", "extension.genkeypair.cryptodevice.notfound"};
inline const ErrorDescriptor EXTENSION_SIGN{-3000, "Erro ao gerar a assinatura.", "extension.sign"};
inline const ErrorDescriptor EXTENSION_SIGN_CRYPTODEVICE_NOTFOUND{-3000, "Erro ao gerar a assinatura. Não foi possível acessar o Token ou Smart Card, verifique se ele está conectado corretamente.", "extension.sign.cryptodevice.notfound"};
inline const ErrorDescriptor EXTENSION_SIGN_MECHANISM_NOTSUPPORTED{-3000, "Erro ao gerar a assinatura. Os parâmetros utilizados na configuração da assinatura não são suportados.", "extension.sign.mechanism.notsupported"};

}  // namespace Errors
}  // namespace Qeth::Extension
