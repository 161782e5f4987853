# The certificate record, its public key and name reader, the ICP-Brasil holder data, the PKCS#7
# reader and the certificate verifier, which judges chains through the certificate library.
target_sources(qeth_certificates PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CertificateType.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Certificado.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ChavePublica.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IcpBrasilExtension.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NomeDistinto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Utilities.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CertificateVerifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CertificateVerifier_Window.cpp
)
target_link_libraries(qeth_certificates PUBLIC qeth_x509 OpenSSL::Crypto)
