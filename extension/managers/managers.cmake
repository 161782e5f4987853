# The certificate manager of PKCS#11 tokens named by the request.
target_sources(qeth_certificates PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CertificateManager_pkcs11.cpp)
# The answers of the certificate list, export and readers actions.
target_sources(qeth_certificates PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CertificateResponses.cpp)
