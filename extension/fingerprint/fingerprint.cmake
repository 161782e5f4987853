# Fingerprint capture: the complement interface with its library loader and polling wait, the
# fingerprint manager, and the scanner drivers.
target_sources(qeth_extension PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ComplementFingerprintInterface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FingerprintManager.cpp
)
include(${CMAKE_CURRENT_LIST_DIR}/drivers.cmake)
