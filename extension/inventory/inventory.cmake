# The inventory action's content and the signed results (response-signing key and signature).
target_sources(qeth_extension PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/HideKey.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SystemInfoResponse.cpp
)
