# The host's shared utilities, and the allow-list and download limits of complement libraries (linked
# with fingerprint capture alone).
set(QETH_COMPLEMENT_SHA256 "" CACHE STRING
    "SHA-256 values (64 hexadecimal digits each, ;-separated) of the complement libraries that may be downloaded")
set(QETH_COMPLEMENT_SHA256_ENTRIES "")
foreach(digest IN LISTS QETH_COMPLEMENT_SHA256)
  if(NOT digest MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "QETH_COMPLEMENT_SHA256: not a hexadecimal SHA-256: '${digest}'")
  endif()
  string(LENGTH "${digest}" digest_length)
  if(NOT digest_length EQUAL 64)
    message(FATAL_ERROR "QETH_COMPLEMENT_SHA256: a SHA-256 has 64 hexadecimal digits: '${digest}'")
  endif()
  string(TOUPPER "${digest}" digest)
  string(APPEND QETH_COMPLEMENT_SHA256_ENTRIES "    \"${digest}\",\n")
endforeach()
set(QETH_COMPLEMENT_MAX_BYTES 67108864 CACHE STRING
    "Longest complement library a download may bring, in bytes (a longer one is refused unread)")
set(QETH_COMPLEMENT_DOWNLOAD_SECONDS 120 CACHE STRING
    "Longest time the download of one complement file may take, in seconds")
foreach(setting QETH_COMPLEMENT_MAX_BYTES QETH_COMPLEMENT_DOWNLOAD_SECONDS)
  if(NOT ${setting} MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${setting}: a whole number above 0: '${${setting}}'")
  endif()
endforeach()
if(QETH_COMPLEMENT_DOWNLOAD_SECONDS GREATER 4294967)
  message(FATAL_ERROR "QETH_COMPLEMENT_DOWNLOAD_SECONDS: at most 4294967")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ComplementAllowList.cpp.in
               ${PROJECT_BINARY_DIR}/generated/ComplementAllowList.cpp @ONLY)
add_library(qeth_complement_allowlist STATIC ${PROJECT_BINARY_DIR}/generated/ComplementAllowList.cpp)
target_include_directories(qeth_complement_allowlist PRIVATE ${PROJECT_SOURCE_DIR})

target_sources(qeth_extension_shared PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Utilities.cpp)
