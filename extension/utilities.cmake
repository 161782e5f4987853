# The host's shared utilities, and the allow-list of complement libraries that may be downloaded.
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
configure_file(${CMAKE_CURRENT_LIST_DIR}/ComplementAllowList.cpp.in
               ${PROJECT_BINARY_DIR}/generated/ComplementAllowList.cpp @ONLY)
add_library(qeth_complement_allowlist STATIC ${PROJECT_BINARY_DIR}/generated/ComplementAllowList.cpp)
target_include_directories(qeth_complement_allowlist PRIVATE ${PROJECT_SOURCE_DIR})

target_sources(qeth_extension PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Utilities.cpp)
target_link_libraries(qeth_extension PUBLIC qeth_x509 qeth_complement_allowlist)
