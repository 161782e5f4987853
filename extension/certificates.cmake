# The certificate record, its public key and name reader, the ICP-Brasil holder data and the
# certificate verifier.
target_sources(qeth_extension PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CertificateType.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Certificado.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ChavePublica.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IcpBrasilExtension.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NomeDistinto.cpp
)
