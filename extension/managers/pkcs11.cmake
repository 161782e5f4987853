# The PKCS#11 module client: vendor token modules loaded by path.
target_sources(qeth_certificates PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Pkcs11Module_v2.cpp)
# Only the PKCS#11 declarations are used; nothing links against p11-kit itself.
target_include_directories(qeth_certificates PUBLIC ${P11KIT_INCLUDE_DIRS})
