// The base library's message catalogue: every pair that its raise sites use. The comment gives
// the code that every raise of the pair passes.
#pragma once

#include "base/QethException.h"

namespace Qeth::Base::Messages {

inline const MessagePair FILE_DATA_NULL{"Arquivo vazio.", "file.dataNull"}; // raised with -10304
inline const MessagePair FILE_DATA_PATH_INVALID{"Caminho Inválido.", "file.dataPathInvalid"}; // raised with -10305
inline const MessagePair FILE_CONVERT{"Erro ao converter arquivo.", "file.convert"}; // raised with -10307
inline const MessagePair FILE_WRITE{"Erro ao escrever arquivo.", "file.write"}; // raised with -10308
inline const MessagePair ACCESS_DENIED{"Acesso negado.", "access.denied"}; // raised with -30101
inline const MessagePair SYSTEMINFO_INTERNAL_ERROR{"Ocorreu um erro interno ao obter informações do systema.", "systeminfo.internal.error"}; // raised with -1
inline const MessagePair SYSTEMINFO_UNKNOWN_COMPONENT{"O campo configurado é desconhecido.", "systeminfo.unknown.component"}; // raised with -1
inline const MessagePair SYSTEMINFO_UNKNOWN_FIELD{"O campo configurado é desconhecido.", "systeminfo.unknown.field"}; // raised with -1

}  // namespace Qeth::Base::Messages
