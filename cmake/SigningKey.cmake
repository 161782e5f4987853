# The response-signing key: QETH_SIGNING_KEY when given, else a fresh RSA-2048 key generated once
# into the build tree. Its PEM text becomes build data (five blocks of 2048 bytes) and its public
# half is written beside it for whoever verifies "securityToken".
find_program(OPENSSL_PROGRAM openssl REQUIRED)

set(QETH_KEY_DIR "${PROJECT_BINARY_DIR}/signing-key")
file(MAKE_DIRECTORY "${QETH_KEY_DIR}")
if(QETH_SIGNING_KEY)
  set(QETH_SIGNING_KEY_FILE "${QETH_SIGNING_KEY}")
else()
  set(QETH_SIGNING_KEY_FILE "${QETH_KEY_DIR}/private.pem")
  if(NOT EXISTS "${QETH_SIGNING_KEY_FILE}")
    execute_process(
      COMMAND "${OPENSSL_PROGRAM}" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "${QETH_SIGNING_KEY_FILE}"
      RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "could not generate the response-signing key")
    endif()
    file(CHMOD "${QETH_SIGNING_KEY_FILE}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
endif()
set(QETH_SIGNING_PUBLIC_KEY "${QETH_KEY_DIR}/public.pem")
execute_process(
  COMMAND "${OPENSSL_PROGRAM}" pkey -in "${QETH_SIGNING_KEY_FILE}" -pubout -out "${QETH_SIGNING_PUBLIC_KEY}"
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "QETH_SIGNING_KEY is not a readable PEM private key: ${QETH_SIGNING_KEY_FILE}")
endif()
message(STATUS "Response-signing public key: ${QETH_SIGNING_PUBLIC_KEY}")

file(READ "${QETH_SIGNING_KEY_FILE}" key_hex HEX)
string(LENGTH "${key_hex}" key_hex_length)
if(key_hex_length GREATER 20478)
  message(FATAL_ERROR "the response-signing key does not fit in five blocks of 2048 bytes")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," key_bytes "${key_hex}")
set(QETH_KEY_SOURCE "${PROJECT_BINARY_DIR}/include/extension/generated/KeyBlocks.cpp")
file(CONFIGURE OUTPUT "${QETH_KEY_SOURCE}" CONTENT
"// Generated from the response-signing key; do not edit.
#include \"extension/generated/BuildConfig.h\"

namespace Qeth::Extension::Build {
// Zero-initialised beyond the key's bytes.
const unsigned char keyBlocks[5][2048] = {${key_bytes}};
}
" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QETH_SIGNING_KEY_FILE}")
