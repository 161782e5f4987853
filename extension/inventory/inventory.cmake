# The signed results: the response-signing key and signature, and the answer that carries a content
# signed. Fingerprint capture answers with signed results too and links them alone of the inventory.
qeth_subsystem_library(qeth_signed_results)
target_sources(qeth_signed_results PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/HideKey.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SignedResponse.cpp
)
target_link_libraries(qeth_signed_results PUBLIC OpenSSL::Crypto)

# The inventory action's content, answered as a signed result.
target_sources(qeth_inventory PRIVATE ${CMAKE_CURRENT_LIST_DIR}/SystemInfoResponse.cpp)
target_link_libraries(qeth_inventory PUBLIC qeth_signed_results qeth_base_inventory qeth_x509)
