# The certificate record, its public key and name reader, the ICP-Brasil holder data and the
# certificate verifier.
target_sources(qeth_extension PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CertificateType.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Certificado.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ChavePublica.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IcpBrasilExtension.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NomeDistinto.cpp
)
# The verifier judges chains through the certificate library.
if(TARGET qeth_x509)
  target_sources(qeth_extension PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/CertificateVerifier.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CertificateVerifier_Window.cpp
  )
  target_link_libraries(qeth_extension PUBLIC qeth_x509)
endif()
