# Fingerprint capture: the answers, the complement interface with its library loader and polling
# wait, the fingerprint manager, the complements' allow-list and downloads (the host's only
# downloads, over the network stack), and the scanner drivers.
target_sources(qeth_fingerprint PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/FingerprintResponses.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ComplementFingerprintInterface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FingerprintManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Utilities.cpp
)
target_link_libraries(qeth_fingerprint PUBLIC qeth_signed_results qeth_x509_network qeth_complement_allowlist
                      OpenSSL::Crypto)
include(${CMAKE_CURRENT_LIST_DIR}/drivers.cmake)
