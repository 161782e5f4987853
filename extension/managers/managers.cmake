# The certificate manager of PKCS#11 tokens named by the request.
target_sources(qeth_certificates PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CertificateManager_pkcs11.cpp)
# The answers of the certificate list, export and readers actions; the export password's
# Windows-1252 text through Poco's text converter.
target_sources(qeth_certificates PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CertificateResponses.cpp)
target_link_libraries(qeth_certificates PUBLIC Poco::Foundation)
