# The certificate manager's token helper over PKCS#11 and its PIN prompt.
target_sources(qeth_extension PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CertificateManager_Windows.cpp)
