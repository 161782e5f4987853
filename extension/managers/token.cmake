# The certificate manager's token helper over PKCS#11 and its PIN prompt, key pairs with their
# certificate requests, and the import of issued certificates.
target_sources(qeth_certificates PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CertificateManager_Windows.cpp)
target_link_libraries(qeth_certificates PUBLIC qeth_certreq)
