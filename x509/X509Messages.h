// The certificate library's message catalogue: every pair that its raise sites use. The comment
// gives the code that every raise of the pair passes. "file.dataNull" and "file.convert" are the
// base library's pairs, shared with the same texts.
#pragma once

#include "base/BaseMessages.h"
#include "base/QethException.h"

namespace Qeth::X509::Messages {

using Qeth::Base::MessagePair;

// Each pair holds the user-facing text first and the key second, the order raiseCall in the
// network code builds them in. inline const gives one shared object per pair across all
// translation units.
inline const MessagePair CERTIFICATE_NULL{"Certificado digital nulo.", "certificate.null"}; // raised with -10008
inline const MessagePair CERTIFICATE_EXISTS{"Certificado já existe.", "certificate.exists"}; // raised with -10009
// Keys are dot-separated with an area prefix. The codes run in blocks: -100xx for certificates,
// -102xx for cryptographic services, -103xx for files, -104xx for network, -105xx for stores,
// -300xx for providers and smartcards, and -500xx for hashing, signing and the device.
inline const MessagePair REVOCATION_INFORMATION_ADD{"Ao adicionar Certificado.", "revocationInformation.add"}; // raised with -10010
inline const MessagePair CERTIFICATE_DECODE{"Erro ao decodificar Certificado.", "certificate.decode"}; // raised with -10014
inline const MessagePair CERTIFICATE_FIND_PRIVATE_KEY{"Não foi possível localizar a chave privada do certificado.", "certificate.find.PrivateKey"}; // raised with -10041
inline const MessagePair CERTIFICATE_ADD_CONTEXT_RSA_FULL{"Não foi possível associar contexto RSA FULL.", "certificate.add.contextRsaFull"}; // raised with -10042
inline const MessagePair CERTIFICATE_CHAIN_CONSTRUCT{"Ao construir Cadeia de certificação.", "certificateChain.construct"}; // raised with -10103
inline const MessagePair CERTIFICATE_EXPORT{"Ao exportar certificado.", "certificate.export"}; // raised with -10106
inline const MessagePair CRYPT_CRYPTOGRAPHIC_SERVICE_PROVIDER_NULL{"Provedor de Serviços Criptográficos nulo.", "crypt.cryptographicServiceProviderNull"}; // raised with -10202
inline const MessagePair ACCESS_CRYPTOGRAPHIC_SERVICE{"Não foi possível acessar o componente de serviço criptográfico.", "access.cryptographicService"}; // raised with -10203
inline const MessagePair CRYPT_CRYPTOGRAPHIC_MESSAGE_GET_PARAM{"Não foi possível obter informação da Mensagem Criptográfica.", "crypt.cryptographicMessageGetParam"}; // raised with -10204
inline const MessagePair CRYPT_HASH_COMPUTING{"Erro calcular resumo criptográfico.", "crypt.hashComputing"}; // raised with -10206
inline const MessagePair CRYPT_RETRIEVE_PUBLIC_KEY{"Erro ao obter a chave pública.", "crypt.retrievePublicKey"}; // raised with -10215
inline const MessagePair CRYPT_GENKEYPAIR{"Erro ao gerar par de chaves.", "crypt.genkeypair"}; // raised with -10230
inline const MessagePair CRYPT_GENKEYLENGTH{"Tamanho da chave inválido.", "crypt.genkeylength"}; // raised with -10231
inline const MessagePair CRYPT_ENCODE_OBJECT{"Erro ao codificar objeto.", "crypt.encodeObject"}; // raised with -10298
// These are references, not copies: the names bind to the base library's own objects, so a change
// in the base catalogue shows here too.
inline const MessagePair& FILE_DATA_NULL = Qeth::Base::Messages::FILE_DATA_NULL; // raised with -10304
inline const MessagePair& FILE_CONVERT = Qeth::Base::Messages::FILE_CONVERT; // raised with -10307
// download raises it when the answer status is 407, before any other status is considered.
inline const MessagePair NETWORK_PROXY_REQUIRED{"HTTP Error 407 Proxy Authentication Required.", "network.proxy.required"}; // raised with -10404
// crackUrl raises it whenever InternetCrackUrlA rejects the address, with no detail of which
// component failed.
inline const MessagePair NETWORK_URL_CRACK{"Ao intepretar url.", "network.urlCrack"}; // raised with -10405
// download raises it with an appended detail for a non-200 status, a body over the limit or an
// overrun total time. winINetError raises it for any WinINet error it does not map, passing that
// error number as the code.
inline const MessagePair NETWORK_DOWNLOAD_REQUEST{"Ao enviar requisição para download.", "network.download.request"}; // raised with -10406
// winINetError raises it for a connection that could not be made or was reset.
inline const MessagePair NETWORK_CONNECTION{"Ao realizar conexão.", "network.connection"}; // raised with -10407
// winINetError raises it for a WinINet timeout. download routes a timeout here only when it does
// not run past the caller's total-time limit.
inline const MessagePair NETWORK_TIME_OUT{"Time out na comunicação", "network.timeOut"}; // raised with -10408
// winINetError raises it for a certificate with an invalid date or name and for a redirect from
// HTTPS to HTTP.
inline const MessagePair NETWORK_SSL_CONNECTION{"Ao realizar conexão SSL.", "network.sslConnection"}; // raised with -10409
inline const MessagePair STORE_NULL{"Repositório nulo.", "store.null"}; // raised with -10501
inline const MessagePair STORE_LOCATION_INVALID{"Localização do Repositório inválida.", "store.locationInvalid"}; // raised with -10502
inline const MessagePair STORE_OPEN{"Ao abrir repositório.", "store.open"}; // raised with -10503
// Shares its code with STORE_OPEN, so only the key tells the two failures apart.
inline const MessagePair STORE_SYSTEM_STORE_INVALID{"Tipo de armazenamento do Repositório inválido.", "store.systemStoreInvalid"}; // raised with -10503
inline const MessagePair CSP_CNG_NOT_SUPPORTED{"Não é possível realizar operações com o Provedor de Serviços Criptográficos CNG neste sistema.", "csp.cng.notSupported"}; // raised with -30002
// The smartcard pairs take the consecutive codes -30051 to -30054 after the CNG pair's -30002.
inline const MessagePair SMARTCARD_PIN_INVALID{"PIN inválido.", "smartcard.pin.invalid"}; // raised with -30051
inline const MessagePair SMARTCARD_PIN_ERROR{"Não foi possível configurar o PIN.", "smartcard.pin.error"}; // raised with -30052
inline const MessagePair SMARTCARD_PIN_NEED_UI{"O dispositivo criptográfico exige que a interface de solicitação do PIN seja exibida.", "smartcard.pin.needUi"}; // raised with -30053
inline const MessagePair SMARTCARD_NOT_CONNECTED{"Não foi possível acessar o dispositivo criptográfico, verifique se ele está conectado corretamente.", "smartcard.notConnected"}; // raised with -30054
// The -500xx pairs keep the same dotted key form but use Portuguese area names, geral, assinatura
// and dispositivo.
inline const MessagePair GERAL_ERRO_CALCULAR_HASH{"Não foi possível calcular o hash dos dados.", "geral.erro.calcularHash"}; // raised with -50030
inline const MessagePair ASSINATURA_ASSINA_ERRO_ASSINAR_HASH{"Não foi possível assinar o hash.", "assinatura.assina.erro.assinarHash"}; // raised with -50033
inline const MessagePair ASSINATURA_ASSINA_ERRO_MEIO_PROCESSO{"Não foi possível finalizar o processo de geração da assinatura. Este problema pode estar relacionado ao acesso à chave privada ou a um problema desconhecido que ocorreu no meio do processo. Caso estiver utilizando um dispositivo criptográfico verifique se está conectado corretamente.", "assinatura.assina.erro.meioProcesso"}; // raised with -50034
// From here the signing pairs take consecutive codes, -50044 up to -50054, one per distinct
// signing failure.
inline const MessagePair ASSINATURA_ASSINA_ERRO_CONTEXTO_INVALIDO{"Um dos parâmetros especificados na função de assinatura do hash contém um contexto inválido.", "assinatura.assina.erro.contextoInvalido"}; // raised with -50044
inline const MessagePair ASSINATURA_ASSINA_ERRO_PARAMETRO_INVALIDO{"Um dos parâmetros especificados na função de assinatura do hash é inválido.", "assinatura.assina.erro.parametroInvalido"}; // raised with -50045
inline const MessagePair ASSINATURA_ASSINA_ERRO_TAMANHO_BUFFER_RESULTADO_ASSINATURA{"O buffer utilizado para adicionar a assinatura é muito pequeno.", "assinatura.assina.erro.tamanhoBufferResultadoAssinatura"}; // raised with -50046
inline const MessagePair ASSINATURA_ASSINA_ERRO_ALGORITMO_HASH_NAO_SUPORTADO{"O algoritmo de resumo criptográfico especificado não é suportado.", "assinatura.assina.erro.algoritmoHashNaoSuportado"}; // raised with -50047
inline const MessagePair ASSINATURA_ASSINA_ERRO_CONTAINER_DO_HASH_INVALIDO{"O objeto criado internamente para encapsular o resumo criptográfico é inválido.", "assinatura.assina.erro.containerDoHashInvalido"}; // raised with -50048
inline const MessagePair ASSINATURA_ASSINA_ERRO_CSP_CONTAINER_DO_HASH_NAO_ENCONTRADO{"Não foi possível localizar o provedor de serviço criptográfico especificado para criar o container do hash.", "assinatura.assina.erro.cspContainerDoHashNaoEncontrado"}; // raised with -50049
inline const MessagePair ASSINATURA_ASSINA_ERRO_CHAVE_PRIVADA_NAO_ENCONTRADA{"Não foi possível localizar a chave privada. Verifique se o dispositivo está conectado corretamente.", "assinatura.assina.erro.chavePrivadaNaoEncontrada"}; // raised with -50050
inline const MessagePair ASSINATURA_ASSINA_ERRO_CSP_SEM_MEMORIA{"Sem memória suficiente para realizar a operação através do provedor de serviço criptográfico.", "assinatura.assina.erro.cspSemMemoria"}; // raised with -50051
inline const MessagePair ASSINATURA_ASSINA_ERRO_OPERACAO_CANCELADA_PELO_USUARIO{"Operação de assinatura cancelada pelo usuário.", "assinatura.assina.erro.operacaoCanceladaPeloUsuario"}; // raised with -50052
inline const MessagePair ASSINATURA_ASSINA_ERRO_PIN_BLOQUEADO{"O dispositivo criptográfico (Token ou SmartCard) não pode ser acessado porque atingiu o número máximo de tentativas de entrada do PIN.", "assinatura.assina.erro.pinBloqueado"}; // raised with -50053
inline const MessagePair ASSINATURA_ASSINA_ERRO_ERRO_INTERNO{"Erro interno. Possiveis causas: Algoritmo Criptográfico não suportado; Dispositivo criptográfico removido no momento da assinatura; Erro desconhecido;", "assinatura.assina.erro.erroInterno"}; // raised with -50054
// The only dispositivo key; its code follows directly after the last signing pair.
inline const MessagePair DISPOSITIVO_SEM_MEMORIA{"A memória do dispositivo criptográfico (Token ou SmartCard) é insuficiente para armazenar uma nova chave.", "dispositivo.sem.memoria"}; // raised with -50055

}  // namespace Qeth::X509::Messages
