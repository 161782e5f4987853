# The certificate manager of PKCS#11 tokens named by the request; digests through Poco's engine.
target_sources(qeth_extension PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CertificateManager_pkcs11.cpp)
target_link_libraries(qeth_extension PUBLIC Poco::Crypto)
# The answers of the certificate list, export and readers actions.
target_sources(qeth_extension PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CertificateResponses.cpp)
